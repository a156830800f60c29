// The sessions a client context keeps for resumption: for each origin
// (server name and port) the last session its handshakes gave, in a few
// slots reused in turn. A session is only ever looked up under the name
// and port its certificate was checked against.
#include "tls.h"

#include <strings.h>

namespace tls
{
namespace
{

void empty(saved_session &slot)
{
	SSL_SESSION_free(slot.session);
	slot = saved_session();
}

saved_session *slot_of(session_store &store, const char *name, int port)
{
	for (saved_session &slot : store.slots)
		if (slot.session && slot.port == port && strcasecmp(slot.name.get(), name) == 0)
			return &slot;
	return nullptr;
}

} // namespace

session_store::~session_store()
{
	flush_sessions(*this);
}

bool keep_session(session_store &store, const char *name, int port, SSL_SESSION *session)
{
	saved_session *slot = slot_of(store, name, port);
	if (!slot) {
		malloc_ptr copy(OPENSSL_strdup(name));
		if (!copy)
			return false;
		slot = &store.slots[store.next];
		store.next = (store.next + 1) % saved_sessions;
		empty(*slot);
		slot->name = std::move(copy);
		slot->port = port;
	}
	SSL_SESSION_free(slot->session);
	slot->session = session;
	return true;
}

SSL_SESSION *find_session(session_store &store, const char *name, int port)
{
	saved_session *slot = slot_of(store, name, port);
	return slot ? slot->session : nullptr;
}

void forget_session(session_store &store, const char *name, int port)
{
	if (saved_session *slot = slot_of(store, name, port))
		empty(*slot);
}

void flush_sessions(session_store &store)
{
	for (saved_session &slot : store.slots)
		empty(slot);
}

} // namespace tls
