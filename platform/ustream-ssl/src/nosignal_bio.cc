// A socket BIO that sends with MSG_NOSIGNAL: a peer that has gone away makes
// a write fail with EPIPE instead of killing a caller that kept SIGPIPE's
// default action. The socket belongs to the caller and is never closed here.
#include "tls.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace
{

int bio_fd(BIO *b)
{
	return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
}

bool retriable(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int bio_write(BIO *b, const char *data, int len)
{
	BIO_clear_retry_flags(b);
	ssize_t n = send(bio_fd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
	if (n < 0 && retriable(errno))
		BIO_set_retry_write(b);
	return static_cast<int>(n);
}

int bio_read(BIO *b, char *out, int len)
{
	BIO_clear_retry_flags(b);
	ssize_t n = recv(bio_fd(b), out, static_cast<size_t>(len), 0);
	if (n < 0 && retriable(errno))
		BIO_set_retry_read(b);
	if (n == 0)
		BIO_set_flags(b, BIO_FLAGS_IN_EOF);
	return static_cast<int>(n);
}

long bio_ctrl(BIO *b, int cmd, long, void *ptr)
{
	switch (cmd) {
	case BIO_C_GET_FD:
		if (ptr)
			*static_cast<int *>(ptr) = bio_fd(b);
		return bio_fd(b);
	case BIO_CTRL_FLUSH:
		return 1;
	case BIO_CTRL_EOF: // how OpenSSL tells a closed peer from a failed read
		return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
	default:
		return 0;
	}
}

} // namespace

namespace tls
{

bio_method_ptr nosignal_bio_method()
{
	int type = BIO_get_new_index();
	if (type < 0)
		return nullptr;
	bio_method_ptr m(
	    BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE"));
	if (!m)
		return nullptr;
	if (!BIO_meth_set_write(m.get(), bio_write) || !BIO_meth_set_read(m.get(), bio_read) ||
	    !BIO_meth_set_ctrl(m.get(), bio_ctrl))
		return nullptr;
	return m;
}

int attach_nosignal_bio(SSL *ssl, const BIO_METHOD *m, int fd)
{
	BIO *b = BIO_new(m);
	if (!b)
		return -1;
	BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
	BIO_set_init(b, 1);
	SSL_set_bio(ssl, b, b); // ssl owns b from here
	return 0;
}

} // namespace tls
