#pragma once
// Gives the memory that large requests freed back to the system once they are over. glibc keeps
// what a burst of them freed in each thread's arena: holes below blocks still in use, which its
// own trimming of an arena's top never reaches (64 connections of 15 MB bodies left 600-850 MB
// resident, against 85 MB before them). malloc_trim returns every free page of every arena; it
// runs once a whole second has passed without a large request, never during a burst, whose pages
// would only be faulted in again. Thread-safe.
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace kv::http {

// A request whose body, answer or header block (the connection's read buffer) took at least this
// many bytes counts as large.
inline constexpr std::size_t kLargeRequestBytes = 256 * 1024;

// Notes a request that is over by the largest of those; cheap for small ones (nothing shared is
// touched).
void noteRequest(std::size_t largestBytes);

// How many large requests have been noted so far (for the server's tests).
std::size_t largeRequestsNoted();

// Has `release` run just before each return, on the check's thread: what else holds memory for
// large requests and can let go of it once they have stopped (the database pools' connections).
// Call before the check starts.
void beforeReturningMemory(std::function<void()> release);

// Starts the once-a-second check on the executor; it lasts as long as the executor's loop.
void returnMemoryAfterBursts(const boost::asio::any_io_executor& executor);

}  // namespace kv::http
