// Judging a response's headers.
#pragma once

#include <libuclient/uclient.h>

// Headers-complete callback: redirect, 204 restart, status, output.
void on_headers(struct uclient *cl);
