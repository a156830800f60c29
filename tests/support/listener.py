"""The life cycle the tests' own servers share: listen, accept, serve, stop.

Listener binds to an ephemeral port on the loopback address of its family.
start() listens and runs an acceptor thread that hands each accepted socket to
a thread of its own running _serve(sock, peer, index), index counting accepted
connections from 0. stop() shuts the listener, closes what the serving threads
registered with _track(), joins the threads and raises AssertionError with the
tracebacks in errors, headed by the class's failure text. A context manager.
"""

import contextlib
import socket
import threading
import traceback


class Listener:
    failure = "listener failed"

    def __init__(self, family=socket.AF_INET):
        self.family = family
        self.accepted = 0
        self.errors = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._open = []
        self._threads = []
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, 0))
        self.port = self._listener.getsockname()[1]
        self._acceptor = None
        self._stopped = False

    @property
    def host(self):
        return "::1" if self.family == socket.AF_INET6 else "127.0.0.1"

    def start(self):
        self._listener.listen(64)
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)
        self._acceptor.start()
        return self

    def stop(self):
        """Stop serving; raises AssertionError when serving failed."""
        if self._stopped:
            return
        self._stopped = True
        self.stopping.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            items = list(self._open)
        for item in items:
            self._close(item)
        for t in [self._acceptor, *self._threads]:
            if t is not None:
                t.join(5)
        if self.errors:
            raise AssertionError(self.failure + ":\n" + "\n".join(self.errors))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve(self, sock, peer, index):
        raise NotImplementedError

    @staticmethod
    def _close(item):
        """Ends one item _track() registered; the default suits scripted.Connection."""
        item.close()

    def _track(self, item):
        """Registers item for stop() to close; True when stop() has begun (item then closed)."""
        with self._lock:
            self._open.append(item)
        if self.stopping.is_set():
            self._close(item)
            return True
        return False

    @contextlib.contextmanager
    def _recording(self):
        """Records what the serving code raises, unless stop() cut it short."""
        try:
            yield
        except Exception:
            if not self.stopping.is_set():
                self.errors.append(traceback.format_exc())

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, peer = self._listener.accept()
            except OSError:
                return
            with self._lock:
                index = self.accepted
                self.accepted += 1
            t = threading.Thread(target=self._serve, args=(sock, peer, index), daemon=True)
            self._threads.append(t)
            t.start()


def close_socket(sock):
    """Ends a socket, waking a thread blocked on it (close alone would not)."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
