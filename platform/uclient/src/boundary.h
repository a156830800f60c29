// The client's C boundary: no exception leaves a public call or a loop
// handler (uclient.h). Inside, the C++ library allocates as usual; a failed
// allocation comes out here as the call's own failure result.
#pragma once

namespace uclient_detail
{

// Runs body; when it throws, runs on_failure instead of letting it out.
template <typename Body, typename Failure>
void contained(Body &&body, Failure &&on_failure) noexcept
{
	try {
		body();
	} catch (...) {
		on_failure();
	}
}

// body(), or failure when it throws, after undo() has put the client back
// in a state its other calls accept.
template <typename T, typename Body, typename Undo>
T guarded(T failure, Body &&body, Undo &&undo) noexcept
{
	T result = failure;
	contained([&] { result = body(); }, undo);
	return result;
}

// body(), or failure when it throws; for calls that change nothing before
// they can fail.
template <typename T, typename Body> T guarded(T failure, Body &&body) noexcept
{
	return guarded(failure, body, [] {});
}

} // namespace uclient_detail
