// The model table, the quoting of the model file's path for the shell, and
// the model check through /bin/cat.
#include "device_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "work_folder.h"

namespace
{

class DeviceModel : public WorkFolder
{
      protected:
	static void set_model(const char *text)
	{
		FILE *f = fopen("unit-model", "w");
		ASSERT_NE(f, nullptr);
		fputs(text, f);
		ASSERT_EQ(fclose(f), 0);
	}

	// check_device_model's result, its standard error in *err.
	static int check(int model_id, std::string *err)
	{
		testing::internal::CaptureStderr();
		int result = check_device_model(model_id, "unit-model");
		*err = testing::internal::GetCapturedStderr();
		return result;
	}
};

} // namespace

// The program's own table: each row is the one its id finds (so no id
// stands twice), the ids ascend, and every code is a text of its own.
TEST(ModelTable, EachRowIsFoundByItsIdAlone)
{
	for (size_t i = 0; i < std::size(model_table); i++) {
		const model_entry &row = model_table[i];
		EXPECT_EQ(find_model_code(row.id), row.code) << row.id;
		EXPECT_GT(strlen(row.code), 0u) << row.id;
		EXPECT_TRUE(i == 0 || row.id > model_table[i - 1].id) << row.id;
	}
	for (uint32_t id : {0u, 25u, 69u, 71u, 65535u, 65536u + 70u})
		EXPECT_EQ(find_model_code(id), nullptr) << id;
}

// Through the real table and the real cat: the device that reports a row's
// code passes for that row's id and for no other row's.
TEST_F(DeviceModel, EachCodeMatchesItsOwnRowOnly)
{
	size_t rows = std::size(model_table);
	for (size_t i = 0; i < rows; i++) {
		const model_entry &row = model_table[i];
		const model_entry &next = model_table[(i + 1) % rows];
		set_model(row.code);
		std::string err;
		EXPECT_EQ(check(int(row.id), &err), 0) << row.code;
		EXPECT_EQ(err, "");
		EXPECT_NE(check(int(next.id), &err), 0) << row.code << " for " << next.code;
		EXPECT_EQ(err, "");
	}
}

TEST_F(DeviceModel, UnreadableModelOrUnknownIdFailsWithItsLine)
{
	std::string err;
	set_model("TM05");
	EXPECT_EQ(check(25, &err), -1);
	EXPECT_EQ(err, "model (25, TM05) doesnot exist\n");
	set_model("");
	EXPECT_EQ(check(70, &err), -1);
	EXPECT_EQ(err, "Failed to get model \n");
}

TEST(QuoteShellWord, KeepsEveryByteLiteral)
{
	struct {
		const char *prefix, *word, *quoted;
	} cases[] = {
	    {"", "/proc/korvane/model", "'/proc/korvane/model'"},
	    {"", "", "''"},
	    {"", "a b", "'a b'"},
	    {"", "it's", "'it'\\''s'"},
	    {"", "$(touch x) `y` \"z\"", "'$(touch x) `y` \"z\"'"},
	    {"", "''", "''\\'''\\'''"},
	    // The prefix is copied as it stands, before the opening quote.
	    {"/bin/cat ", "it's", "/bin/cat 'it'\\''s'"},
	    {"'", "'", "'''\\'''"},
	};
	for (auto c : cases)
		EXPECT_STREQ(quote_shell_word(c.prefix, c.word).get(), c.quoted) << c.word;
}

TEST(QuoteShellWord, TheShellReadsBackTheSameWord)
{
	for (const char *word : {"plain", "it's here", "$(echo no) $HOME ;|&<>", "a'b'c''"}) {
		malloced_text command = quote_shell_word("printf %s ", word);
		ASSERT_NE(command, nullptr);
		FILE *pipe = popen(command.get(), "r");
		ASSERT_NE(pipe, nullptr);
		char out[256] = {};
		size_t n = fread(out, 1, sizeof out - 1, pipe);
		pclose(pipe);
		EXPECT_EQ(std::string(out, n), word);
	}
}
