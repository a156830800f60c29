#include <image_format/model_table.h>

const model_entry model_table[19] = {
    {24, "M7310"},  {32, "TK52"}, {33, "TK54"},     {39, "TK57"}, {43, "TK61"},
    {44, "TK63"},   {45, "TK65"}, {46, "TK67"},     {47, "TK58"}, {49, "QQ07"},
    {50, "TL02"},   {51, "TL04"}, {58, "TL09"},     {61, "TL05"}, {64, "WD12"},
    {65, "WD1207"}, {66, "TM02"}, {68, "WD1207X3"}, {70, "TM05"},
};

const char *find_model_code(uint32_t id)
{
	for (const model_entry &row : model_table)
		if (row.id == id)
			return row.code;
	return nullptr;
}
