// Trust anchors parsed on demand. Decoding a certificate (its public key
// above all) is the dear part of loading a CA file: the system's bundle of
// some 150 certificates takes tens of milliseconds, longer than the rest of
// a TLS connection to a near server, while a chain needs one or two of them.
// So a CA file is only split into its PEM blocks here, and each block is
// indexed by its subject name; the store's issuer and certificate lookups
// decode and add the blocks of a subject the first time verification asks
// for it. A block that does not decode then adds no anchor.
//
// A certificate of an anchor file is marked trusted on its own (trust for
// any purpose in its auxiliary settings, which OpenSSL honours per
// certificate), so a chain that reaches it validates whether or not it is
// self-signed. The store-wide X509_V_FLAG_PARTIAL_CHAIN would do the same
// for every certificate of the store, the system's intermediates too, which
// must keep leading to their roots.
#include "tls.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace
{

struct name_free {
	void operator()(X509_NAME *n) const { X509_NAME_free(n); }
};

struct bio_free {
	void operator()(BIO *b) const { BIO_free(b); }
};

struct pem_block {
	char *name = nullptr;
	char *header = nullptr;
	unsigned char *data = nullptr;
	long len = 0;
	~pem_block()
	{
		OPENSSL_free(name);
		OPENSSL_free(header);
		OPENSSL_free(data);
	}
};

// One certificate of a CA file, kept as the DER bytes its PEM block held.
struct ca_entry {
	X509_NAME *subject;
	unsigned char *der; // OpenSSL's heap
	long len;
	bool trusted_form; // "TRUSTED CERTIFICATE": trust settings follow
	bool anchor;       // trusted on its own, not only as a root
	bool loaded;
};

// Steps over one DER element; inside it when enter is set. False when the
// element is malformed or does not fit.
bool der_step(const unsigned char *&p, const unsigned char *&end, bool enter)
{
	long len;
	int tag, cls;
	int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
	if (r & 0x80 || r == 0x21) // malformed, or indefinite length
		return false;
	if (enter)
		end = p + len;
	else
		p += len;
	return true;
}

// The subject of a DER certificate, read without decoding the rest.
X509_NAME *subject_of(const unsigned char *der, long len)
{
	const unsigned char *p = der, *end = der + len;
	if (!der_step(p, end, true) || !der_step(p, end, true)) // certificate, to-be-signed part
		return nullptr;
	const unsigned char *q = p;
	long vlen;
	int tag, cls;
	int r = ASN1_get_object(&q, &vlen, &tag, &cls, end - p);
	if (!(r & 0x80) && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0)
		p = q + vlen;       // explicit version
	for (int i = 0; i < 4; i++) // serial, signature algorithm, issuer, validity
		if (!der_step(p, end, false))
			return nullptr;
	return p < end ? d2i_X509_NAME(nullptr, &p, end - p) : nullptr;
}

} // namespace

namespace tls
{

// The entries of every file added, in the order added.
struct ca_index {
	ca_entry *entries = nullptr;
	size_t count = 0;
	size_t room = 0;
	~ca_index()
	{
		for (size_t i = 0; i < count; i++) {
			X509_NAME_free(entries[i].subject);
			OPENSSL_free(entries[i].der);
		}
		OPENSSL_free(entries);
	}
};

} // namespace tls

namespace
{

// Room for one more entry. False when out of memory.
bool make_room(tls::ca_index *ix)
{
	if (ix->count < ix->room)
		return true;
	size_t room = ix->room ? ix->room * 2 : 16;
	if (room > SIZE_MAX / sizeof(ca_entry))
		return false;
	void *p = OPENSSL_realloc(ix->entries, room * sizeof(ca_entry));
	if (!p)
		return false;
	ix->entries = static_cast<ca_entry *>(p);
	ix->room = room;
	return true;
}

// Indexes block b when it is a certificate, taking its bytes. False when
// out of memory.
bool add_block(tls::ca_index *ix, pem_block &b, bool anchor)
{
	bool trusted = strcmp(b.name, PEM_STRING_X509_TRUSTED) == 0;
	if (!trusted && strcmp(b.name, PEM_STRING_X509) != 0 &&
	    strcmp(b.name, PEM_STRING_X509_OLD) != 0)
		return true;
	std::unique_ptr<X509_NAME, name_free> subject(subject_of(b.data, b.len));
	if (!subject) // malformed, or out of memory: no anchor either way
		return true;
	if (!make_room(ix))
		return false;
	ix->entries[ix->count++] = {subject.release(), b.data, b.len, trusted, anchor, false};
	b.data = nullptr;
	return true;
}

// Indexes the PEM blocks read from in. 0, or -1 when none is a certificate.
// Out of memory ends the reading: what was indexed stays, the rest of the
// text adds no anchor.
int index_pem(tls::ca_index *ix, BIO *in, bool anchors)
{
	size_t before = ix->count;
	for (;;) {
		pem_block b;
		if (PEM_read_bio(in, &b.name, &b.header, &b.data, &b.len) != 1 ||
		    !add_block(ix, b, anchors))
			break;
	}
	ERR_clear_error();
	return ix->count > before ? 0 : -1;
}

X509 *decode(const ca_entry &e)
{
	const unsigned char *p = e.der;
	X509 *cert =
	    e.trusted_form ? d2i_X509_AUX(nullptr, &p, e.len) : d2i_X509(nullptr, &p, e.len);
	// Trust settings a file gives explicitly are its own; an anchor without
	// them is trusted for any purpose. Without that mark it adds no anchor.
	if (cert && e.anchor && !e.trusted_form &&
	    !X509_add1_trust_object(cert, OBJ_nid2obj(NID_anyExtendedKeyUsage))) {
		X509_free(cert);
		return nullptr;
	}
	return cert;
}

// The stores' slot for their index, taken on first use and tried again
// until it is had (the plugin is used from one thread).
int slot = -1;

int index_slot()
{
	if (slot < 0)
		slot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
	return slot;
}

// Adds the certificates of subject to the store of ctx, once.
void load_subject(X509_STORE_CTX *ctx, const X509_NAME *subject)
{
	X509_STORE *store = X509_STORE_CTX_get0_store(ctx);
	auto *ix = static_cast<tls::ca_index *>(X509_STORE_get_ex_data(store, index_slot()));
	if (!ix)
		return;
	ERR_set_mark();
	for (size_t i = 0; i < ix->count; i++) {
		ca_entry &e = ix->entries[i];
		if (e.loaded || X509_NAME_cmp(e.subject, subject) != 0)
			continue;
		e.loaded = true;
		X509 *cert = decode(e);
		if (cert)
			X509_STORE_add_cert(store, cert);
		X509_free(cert);
	}
	ERR_pop_to_mark();
}

int get_issuer(X509 **issuer, X509_STORE_CTX *ctx, X509 *cert)
{
	load_subject(ctx, X509_get_issuer_name(cert));
	return X509_STORE_CTX_get1_issuer(issuer, ctx, cert);
}

STACK_OF(X509) * lookup_certs(X509_STORE_CTX *ctx, const X509_NAME *subject)
{
	load_subject(ctx, subject);
	return X509_STORE_CTX_get1_certs(ctx, subject);
}

} // namespace

namespace tls
{

void ca_index_free::operator()(ca_index *ix) const
{
	tls::destroy(ix);
}

ca_index_ptr ca_index_attach(X509_STORE *store)
{
	ca_index_ptr ix(make<ca_index>());
	if (!ix || index_slot() < 0 || !X509_STORE_set_ex_data(store, index_slot(), ix.get()))
		return nullptr;
	X509_STORE_set_get_issuer(store, get_issuer);
	X509_STORE_set_lookup_certs(store, lookup_certs);
	return ix;
}

int ca_index_add_pem(ca_index *ix, const void *pem, size_t len, bool anchors)
{
	if (len > INT_MAX)
		return -1;
	std::unique_ptr<BIO, bio_free> in(BIO_new_mem_buf(len ? pem : "", static_cast<int>(len)));
	return in ? index_pem(ix, in.get(), anchors) : -1;
}

} // namespace tls
