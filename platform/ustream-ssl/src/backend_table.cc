// The backend's only exported name: its operations table, which the
// plugin's front (plugin.cc) loads on first need and forwards to. The
// contract of each slot is the provider's (ustream-ssl.h), except that a
// context makes its SSL_CTX at once and both ways of adding a CA file read
// the file at once; then the front's own slots (backend.h).
#include "backend.h"
#include "tls.h"

extern "C" __attribute__((visibility("default")))
const struct ustream_ssl_backend_ops ustream_ssl_backend_ops = {
    .ops =
        {
            .context_new = tls_context_new,
            .context_set_crt_file = tls_context_set_crt_file,
            .context_set_key_file = tls_context_set_key_file,
            .context_add_ca_crt_file = tls_context_add_ca_crt_file,
            .context_free = tls_context_free,
            .session_new = tls_session_new,
            .session_handshake = tls_session_handshake,
            .session_verify = tls_session_verify,
            .session_read = tls_session_read,
            .session_write = tls_session_write,
            .session_error = tls_session_error,
            .session_free = tls_session_free,
            .context_add_ca_crt_file_deferred = tls_context_add_ca_crt_file,
        },
    .context_add_ca_crt_pem = tls_context_add_ca_crt_pem,
};
