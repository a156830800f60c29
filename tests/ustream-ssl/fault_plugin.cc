// Stand-ins for a broken TLS plugin, for the program's tests: built once per
// fault, with one of FAULT_NO_TABLE, FAULT_SHORT_TABLE, FAULT_NO_CONTEXT,
// FAULT_UNRESOLVED.
#include <libustream-ssl/ustream-ssl.h>

#define VISIBLE extern "C" __attribute__((visibility("default")))

namespace
{

[[maybe_unused]] ustream_ssl_ctx *no_context(bool)
{
	return nullptr;
}

[[maybe_unused]] int file_op(ustream_ssl_ctx *, const char *)
{
	return -1;
}

[[maybe_unused]] void context_free(ustream_ssl_ctx *) {}

[[maybe_unused]] ustream_ssl_session *session_new(ustream_ssl_ctx *, int, const char *)
{
	return nullptr;
}

[[maybe_unused]] int session_op(ustream_ssl_session *)
{
	return USTREAM_SSL_ERROR;
}

[[maybe_unused]] unsigned int session_verify(ustream_ssl_session *)
{
	return USTREAM_SSL_CERT_INVALID;
}

[[maybe_unused]] int session_read(ustream_ssl_session *, void *, size_t)
{
	return USTREAM_SSL_ERROR;
}

[[maybe_unused]] int session_write(ustream_ssl_session *, const void *, size_t)
{
	return USTREAM_SSL_ERROR;
}

[[maybe_unused]] const char *session_error(ustream_ssl_session *)
{
	return "no TLS";
}

[[maybe_unused]] void session_free(ustream_ssl_session *) {}

[[maybe_unused]] int session_resume(ustream_ssl_session *, int)
{
	return -1;
}

} // namespace

#if defined(FAULT_NO_TABLE)
// A shared object that loads but exports no table.
VISIBLE const int ustream_ssl_other = 1;

#elif defined(FAULT_SHORT_TABLE)
// An object of the table's name that holds fewer entries than the table.
VISIBLE ustream_ssl_ctx *(*const ustream_ssl_ops[5])(bool) = {no_context, no_context, no_context,
                                                              no_context, no_context};

#elif defined(FAULT_NO_CONTEXT) || defined(FAULT_UNRESOLVED)
#if defined(FAULT_UNRESOLVED)
// A whole table whose context_new calls a function no library defines, as a
// plugin built against another OpenSSL would: a call, so that only binding
// at load time finds it missing.
extern "C" ustream_ssl_ctx *ustream_ssl_test_undefined(bool server);
ustream_ssl_ctx *calls_undefined(bool server)
{
	return ustream_ssl_test_undefined(server);
}
#define CONTEXT_NEW calls_undefined
#else
// A whole table whose context_new fails.
#define CONTEXT_NEW no_context
#endif
VISIBLE const struct ustream_ssl_ops ustream_ssl_ops = {
    .context_new = CONTEXT_NEW,
    .context_set_crt_file = file_op,
    .context_set_key_file = file_op,
    .context_add_ca_crt_file = file_op,
    .context_free = context_free,
    .session_new = session_new,
    .session_handshake = session_op,
    .session_verify = session_verify,
    .session_read = session_read,
    .session_write = session_write,
    .session_error = session_error,
    .session_free = session_free,
    .context_add_anchor_crt_file = file_op,
    .session_idle = session_op,
    .session_resume = session_resume,
};

#else
#error "build with one of the FAULT_ names"
#endif
