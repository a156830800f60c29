// The check of the model the running device reports in its model file
// against the table of model codes.
#pragma once

#include <memory>

#include <image_format/model_table.h>
#include <image_format/owned_memory.h>

using malloced_text = std::unique_ptr<char, free_deleter>;

// Returns prefix followed by word wrapped in single quotes for /bin/sh, each
// embedded quote closed, escaped and reopened, so the shell takes it as one
// literal word; in memory from malloc, or null when malloc fails.
malloced_text quote_shell_word(const char *prefix, const char *word);

// Reads the first line of model_file (at most 15 characters,
// a line feed included) through "/bin/cat" and compares it with the code of
// model_id. Returns 0 on an exact match, the non-zero comparison result on
// a mismatch and -1 after printing one line on standard error when the
// model cannot be read (model_file is there but not a regular file, so cat
// is not run; or the command's memory cannot be had) or model_id is in no
// row.
int check_device_model(int model_id, const char *model_file);
