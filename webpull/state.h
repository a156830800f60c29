// Run state of webpull. The exit status is the driver's own (driver.h).
#pragma once

#include <stdint.h>

#include <libubox/uloop.h>
#include <libuclient/uclient.h>
#include <libustream-ssl/ustream-ssl.h>

#include "progress.h"

// What one request has counted; each start begins from a fresh value.
struct request_counts {
	uint64_t content_length = 0; // announced body length, 0 when none
	uint64_t received_bytes = 0; // includes range_start
	uint64_t range_start = 0;    // file offset of a resumed body
	uint64_t resume_offset = 0;  // the offset the Range header asked for
	bool body_bounded = false;   // a resumed 206: its range sizes the body
	uint64_t body_left = 0;      // then the body bytes its range still names
};

struct fetch_state {
	const struct ustream_ssl_ops *tls_ops = nullptr;
	struct ustream_ssl_ctx *tls_context = nullptr; // stand-ins until the provider
	                                               // is needed (provider.cc)
	struct uclient *client = nullptr;
	char **pending_urls = nullptr; // URLs not yet started, in argv; not copied
	int pending_count = 0;
	bool resume_this_request = false;
	int output_fd = -1;                 // 1 for standard output, negative for none
	int redirect_count = 0;             // for the whole run
	struct request_counts request = {}; // of the request in flight
	char *request_location = nullptr;   // location of the URL as started: the
	                                    // client's URL follows redirects, the
	                                    // local file name must not
	struct progress_meter progress = {};
	struct uloop_timeout progress_timer = {};
};

extern struct fetch_state fetch_state;
