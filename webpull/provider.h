// The TLS provider, loaded on first need: a plain-http run never maps it.
#pragma once

// Points fetch_state's provider table and context at stand-ins, which load
// the provider (../lib/webpull/libustream-ssl.so from the program's folder,
// its "ustream_ssl_ops" table and a client context) the first time anything
// asks for TLS: a CA file from the options, an https URL on the command line,
// or a session the client starts (after a redirect, say). Every call then
// goes to the provider's table and context. A CA file from the options is a
// trust anchor whether or not it is self-signed.
void defer_tls_provider();
// Loads the provider now unless that was tried; true when it gave a context.
bool tls_provider_ready();
// The system CA files are added to the context (and so read, each once)
// just before its first session.
void add_system_cas_before_first_session();
// True when the system CA files were looked for (at the first session,
// which happens only when no --ca-certificate was given and certificates
// are checked) and none matched: the run has no trust anchor at all.
bool tls_no_system_cas();
