// The plugin's only exported name: its operations table. Programs load the
// plugin when they first need TLS (webpull does so itself), so the module
// links OpenSSL directly and a context makes its SSL_CTX at once.
#include "tls.h"

extern "C" __attribute__((visibility("default"))) const struct ustream_ssl_ops ustream_ssl_ops = {
    // Settles OpenSSL's initialisation for the process on the first call
    // (context.cc). Free with context_free.
    .context_new = tls_context_new,
    // Server contexts: loads the PEM certificate chain at once. The file
    // stays the caller's.
    .context_set_crt_file = tls_context_set_crt_file,
    // Server contexts: loads the PEM private key at once; it must match the
    // certificate set before.
    .context_set_key_file = tls_context_set_key_file,
    // Any number of times, before or after sessions: reads the file's bytes
    // at once and indexes them by subject; a certificate is decoded when a
    // verification first asks for its subject.
    .context_add_ca_crt_file = tls_context_add_ca_crt_file,
    // Once, after every session of the context has been freed.
    .context_free = tls_context_free,
    // Once a connect has completed on fd; fd stays the caller's and must
    // outlive the session. server_name is copied. Free with session_free.
    .session_new = tls_session_new,
    // Repeated on each WANT status until OK or ERROR.
    .session_handshake = tls_session_handshake,
    // After the handshake; before it, every fault bit is set.
    .session_verify = tls_session_verify,
    // Once the handshake is done; the bytes go into the caller's buffer.
    // Only the peer's close_notify reads as 0; a connection that ends
    // without it is USTREAM_SSL_ERROR, as the data may have been cut off
    // ("unexpected eof while reading"), which ends a body that only the
    // close delimits as a premature end.
    .session_read = tls_session_read,
    // After a WANT status, repeat with the same bytes (the buffer may move).
    .session_write = tls_session_write,
    // The text belongs to the session and changes with its next failure.
    .session_error = tls_session_error,
    // Before or after the caller closes fd: sends nothing on it.
    .session_free = tls_session_free,
    // As context_add_ca_crt_file, each certificate an anchor of its own.
    .context_add_anchor_crt_file = tls_context_add_anchor_crt_file,
    // Between responses, when the caller would reuse the connection: one
    // read of the socket at most. A 0 leaves the session to be freed.
    .session_idle = tls_session_idle,
    // Client sessions, after session_new and before the first handshake
    // step; port is the origin's (1 to 65535). Offers the session that the
    // context's last handshake with the same server name and port gave, if
    // no CA file was added since, and keeps what this handshake gives (TLS
    // 1.3 tickets arrive with the reads after it) for the next. 1 when a
    // session is offered, 0 when none is kept, -1 when the session cannot
    // resume (a server's, or its handshake begun). The server decides
    // whether it resumes; session_verify checks a resumed session's
    // certificate as it does a new one's.
    .session_resume = tls_session_resume,
};
