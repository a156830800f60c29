// The command line: model names, numbers and the options each subcommand
// wants, as rows of a table.
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <image_format/model_table.h>

namespace
{

// The options point into the words, which therefore outlive each case.
std::list<std::vector<std::string>> kept_words;

// Puts a program name in front of the words, runs parse_command_line on them and returns its
// result. The words move into kept_words first, because argv points at their characters; a list
// never moves its elements, so results of earlier cases stay readable while later ones are added.
command_line parse(std::vector<std::string> given)
{
	std::vector<std::string> &words = kept_words.emplace_back(std::move(given));
	// The name goes in before any pointer is taken: inserting can move the strings, and a short
	// string may keep its characters inside the object itself.
	words.insert(words.begin(), "flashsign");
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());
	// The closing null is what main's argv ends with; the count passed below leaves it out.
	argv.push_back(nullptr);
	// Zero rather than one also makes glibc's getopt drop its inner state, such as a place inside
	// a cluster of short options.
	optind = 0; // a fresh scan for each case
	// What the parser prints is captured and dropped, so the tests judge its result alone and the
	// refused cases do not fill the log.
	testing::internal::CaptureStderr();
	command_line c = parse_command_line(int(argv.size() - 1), argv.data());
	testing::internal::GetCapturedStderr();
	return c;
}

TEST(ParseModel, TakesEveryCodeOfTheTableAndAnyId)
{
	for (const model_entry &row : model_table) {
		uint16_t id = 0;
		ASSERT_EQ(parse_model(row.code, &id), 0) << row.code;
		EXPECT_EQ(id, row.id) << row.code;
		std::string number = std::to_string(row.id);
		ASSERT_EQ(parse_model(number.c_str(), &id), 0);
		EXPECT_EQ(id, row.id);
	}
	// Starts at 1 so that the 0 parsed next is seen to be stored.
	uint16_t id = 1;
	EXPECT_EQ(parse_model("0", &id), 0);
	EXPECT_EQ(id, 0);
	EXPECT_EQ(parse_model("65535", &id), 0);
	EXPECT_EQ(id, 65535);
	// An id outside the table is the caller's to give (a model newer than
	// the table); a code must be one of its rows, exactly.
	EXPECT_EQ(parse_model("71", &id), 0);
	EXPECT_EQ(id, 71);
}

TEST(ParseModel, RefusesUnknownCodesAndNumbersOutOfRange)
{
	// Near misses of a code (case, blanks, a lost zero), then of a decimal number: 65536 would
	// become 0 in 16 bits, and the last text does not fit 64 bits.
	for (const char *text : {"", "tm05", "TM05 ", " TM05", "TM5", "65536", "-1", "+32", "0x20",
	                         "32a", "99999999999999999999"}) {
		// The 7 must survive: a refused text leaves the caller's id as it was.
		uint16_t id = 7;
		EXPECT_EQ(parse_model(text, &id), -1) << text;
		EXPECT_EQ(id, 7) << text;
	}
}

TEST(ParseCommandLine, MakeWithItsDefaults)
{
	command_line c = parse({"make", "--key", "k.pem", "--model", "TK52", "--out", "o", "p"});
	ASSERT_EQ(c.command, command_make);
	EXPECT_STREQ(c.make.key, "k.pem");
	// The code TK52 was looked up in the model table and came back as its id.
	EXPECT_EQ(c.make.model_id, 32);
	EXPECT_EQ(c.make.image_type, 0);
	EXPECT_EQ(c.make.header_length, 144u);
	EXPECT_EQ(c.make.signer_timeout, 60u);
	EXPECT_STREQ(c.make.out, "o");
	EXPECT_STREQ(c.make.payload, "p");
}

TEST(ParseCommandLine, MakeWithEveryOption)
{
	// The payload stands before the options here, and values come both as the next word and after
	// an equals sign. 2147483647 is the largest header length taken; one more is refused in the
	// table of bad lines.
	command_line c =
	    parse({"make", "p", "--signer", "s", "--public-key", "pub.pem", "--signer-timeout", "5",
	           "--model=70", "--type", "12", "--header-length", "2147483647", "--out=o"});
	ASSERT_EQ(c.command, command_make);
	EXPECT_STREQ(c.make.signer, "s");
	EXPECT_STREQ(c.make.public_key, "pub.pem");
	EXPECT_EQ(c.make.signer_timeout, 5u);
	EXPECT_EQ(c.make.model_id, 70);
	EXPECT_EQ(c.make.image_type, 12);
	EXPECT_EQ(c.make.header_length, 2147483647u);
	EXPECT_STREQ(c.make.payload, "p");
}

TEST(ParseCommandLine, PayloadAfterDoubleDash)
{
	command_line c =
	    parse({"make", "--key", "k", "--model", "32", "--out", "o", "--", "-payload"});
	ASSERT_EQ(c.command, command_make);
	EXPECT_STREQ(c.make.payload, "-payload");
}

TEST(ParseCommandLine, InfoAndVerify)
{
	command_line i = parse({"info", "-h", "a", "-m", "b", "-s", "c"});
	ASSERT_EQ(i.command, command_info);
	EXPECT_STREQ(i.info.header, "a");
	EXPECT_STREQ(i.info.partition, "b");
	EXPECT_STREQ(i.info.sign, "c");
	// The short options carry their values in the same word, so -ha means the value a. A header
	// length of 0 is accepted by verify, which make's limits do not show.
	command_line v =
	    parse({"verify", "--keys", "d", "--header-length", "0", "-ha", "-mb", "-sc"});
	ASSERT_EQ(v.command, command_verify);
	EXPECT_STREQ(v.verify.keys, "d");
	EXPECT_EQ(v.verify.header_length, 0u);
	EXPECT_STREQ(v.verify.pieces.sign, "c");
	EXPECT_EQ(parse({"verify", "--keys", "d", "--header-length", "144", "-h", "a", "-m", "b",
	                 "-s", "c"})
	              .verify.header_length,
	          144u);
}

TEST(ParseCommandLine, HelpAndVersion)
{
	EXPECT_EQ(parse({"--help"}).command, command_help);
	EXPECT_EQ(parse({"--version"}).command, command_version);
	// Help wins over the missing key, model, output and payload, which would otherwise make this
	// line a bad one.
	EXPECT_EQ(parse({"make", "--help"}).command, command_help);
	EXPECT_EQ(parse({"verify", "--help"}).command, command_help);
	EXPECT_EQ(parse({"--version", "x"}).command, command_bad);
}

TEST(ParseCommandLine, RefusesWhatIsWrongOrMissing)
{
	// Lines that must be refused as a whole. The numeric rows sit just past a limit: 143 is one
	// below the default header length, 4294967296 would wrap to 0 in 32 bits, and 65536 is one
	// more than a 16-bit type holds.
	const std::vector<std::vector<std::string>> bad = {
	    {},
	    {"sign"},
	    {"make", "--model", "32", "--out", "o", "p"},                                // no key
	    {"make", "--key", "k", "--signer", "s", "--model", "32", "--out", "o", "p"}, // both
	    {"make", "--signer", "s", "--model", "32", "--out", "o", "p"}, // no public key
	    {"make", "--key", "k", "--out", "o", "p"},                     // no model
	    {"make", "--key", "k", "--model", "32", "p"},                  // no out
	    {"make", "--key", "k", "--model", "32", "--out", "o"},         // no payload
	    {"make", "--key", "k", "--model", "32", "--out", "o", "p", "q"},
	    {"make", "--key", "k", "--model", "XX99", "--out", "o", "p"},
	    {"make", "--key", "k", "--model", "32", "--header-length", "143", "--out", "o", "p"},
	    {"make", "--key", "k", "--model", "32", "--header-length", "4294967296", "--out", "o",
	     "p"},
	    // A header file past 2^31 - 1 bytes is more than the device reads.
	    {"make", "--key", "k", "--model", "32", "--header-length", "2147483648", "--out", "o",
	     "p"},
	    {"make", "--key", "k", "--model", "32", "--type", "65536", "--out", "o", "p"},
	    {"make", "--key", "k", "--model", "32", "--type", "-1", "--out", "o", "p"},
	    {"make", "--signer", "s", "--public-key", "k", "--signer-timeout", "0", "--model", "32",
	     "--out", "o", "p"},
	    {"make", "--key", "k", "--model", "32", "--out", "o", "p", "--bogus"},
	    {"make", "--key"},
	    {"info", "-h", "a", "-m", "b"},
	    {"info", "-h", "a", "-m", "b", "-s", "c", "d"},
	    {"info", "-h", "a", "-m", "b", "-s", "c", "--", "d"},
	    {"verify", "-h", "a", "-m", "b", "-s", "c"}, // no keys
	    {"verify", "--keys", "d", "--header-length", "100", "-h", "a", "-m", "b", "-s", "c"},
	};
	for (const auto &words : bad) {
		std::string shown;
		for (const std::string &w : words)
			shown += w + " ";
		// The joined words name the failing row, since the result alone would not tell which one
		// it was.
		EXPECT_EQ(parse(words).command, command_bad) << shown;
	}
}

} // namespace
