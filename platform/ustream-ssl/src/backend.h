// The table the backend module exports as "ustream_ssl_backend_ops", for the
// plugin's front alone: the provider's operations (ustream-ssl.h), then what
// only the front asks of the backend. Plain C types: the front includes it
// without OpenSSL.
#pragma once

#include <libustream-ssl/ustream-ssl.h>

struct ustream_ssl_backend_ops {
	struct ustream_ssl_ops ops;
	// Adds the CA certificates of len bytes of PEM text that the caller
	// read earlier; the bytes stay the caller's. 0, or -1 when they hold no
	// certificate.
	int (*context_add_ca_crt_pem)(struct ustream_ssl_ctx *ctx, const void *pem, size_t len);
};
