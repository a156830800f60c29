// The plugin's only exported name: the operations table.
#include "tls.h"

extern "C" __attribute__((visibility("default"))) const struct ustream_ssl_ops ustream_ssl_ops = {
    // Called first, at the program's start. Allocates only our record; the
    // SSL_CTX is made on first use. The caller frees it with context_free.
    .context_new = tls_context_new,
    // Server contexts only: loads the PEM certificate chain at once (so the
    // SSL_CTX is made here). The file stays the caller's.
    .context_set_crt_file = tls_context_set_crt_file,
    // Server contexts only: loads the PEM private key at once.
    .context_set_key_file = tls_context_set_key_file,
    // Any number of times before or between sessions. Checks the file opens
    // and copies its name; the certificates are read on the first session
    // (at once when a session has already been made).
    .context_add_ca_crt_file = tls_context_add_ca_crt_file,
    // Once, after every session of the context has been freed; frees the
    // SSL_CTX and everything the context recorded.
    .context_free = tls_context_free,
    // Once a connect has completed on fd; fd stays the caller's and must
    // outlive the session. server_name is copied. Free with session_free.
    .session_new = tls_session_new,
    // Repeated on each WANT status until OK or ERROR.
    .session_handshake = tls_session_handshake,
    // After the handshake; before it, every fault bit is set.
    .session_verify = tls_session_verify,
    // Once the handshake is done; the bytes go into the caller's buffer.
    .session_read = tls_session_read,
    // After a WANT status, repeat with the same bytes (the buffer may move).
    .session_write = tls_session_write,
    // The text belongs to the session and changes with its next failure.
    .session_error = tls_session_error,
    // Before the caller closes fd or not: sends nothing on it.
    .session_free = tls_session_free,
};
