// The model table, the quoting of the model file's path for the shell, and
// the model check through /bin/cat.
#include "device_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(ModelTable, LooksUpEveryRowAndNothingElse)
{
	struct {
		uint32_t id;
		const char *code;
	} rows[] = {{24, "M7310"},  {32, "TK52"}, {33, "TK54"},     {39, "TK57"}, {43, "TK61"},
	            {44, "TK63"},   {45, "TK65"}, {46, "TK67"},     {47, "TK58"}, {49, "QQ07"},
	            {50, "TL02"},   {51, "TL04"}, {58, "TL09"},     {61, "TL05"}, {64, "WD12"},
	            {65, "WD1207"}, {66, "TM02"}, {68, "WD1207X3"}, {70, "TM05"}};
	for (auto r : rows) {
		ASSERT_NE(find_model_code(r.id), nullptr) << r.id;
		EXPECT_STREQ(find_model_code(r.id), r.code);
	}
	for (uint32_t id : {0u, 25u, 69u, 71u, 65535u})
		EXPECT_EQ(find_model_code(id), nullptr) << id;
}

TEST(QuoteShellWord, KeepsEveryByteLiteral)
{
	struct {
		const char *word, *quoted;
	} cases[] = {
	    {"/proc/korvane/model", "'/proc/korvane/model'"},
	    {"", "''"},
	    {"a b", "'a b'"},
	    {"it's", "'it'\\''s'"},
	    {"$(touch x) `y` \"z\"", "'$(touch x) `y` \"z\"'"},
	    {"''", "''\\'''\\'''"},
	};
	for (auto c : cases)
		EXPECT_EQ(quote_shell_word(c.word), c.quoted) << c.word;
}

TEST(QuoteShellWord, TheShellReadsBackTheSameWord)
{
	for (const char *word : {"plain", "it's here", "$(echo no) $HOME ;|&<>", "a'b'c''"}) {
		std::string command = "printf %s " + quote_shell_word(word);
		FILE *pipe = popen(command.c_str(), "r");
		ASSERT_NE(pipe, nullptr);
		char out[256] = {};
		size_t n = fread(out, 1, sizeof out - 1, pipe);
		pclose(pipe);
		EXPECT_EQ(std::string(out, n), word);
	}
}
