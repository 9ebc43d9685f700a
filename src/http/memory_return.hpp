#pragma once
// Gives the memory that large requests freed back to the system once they are over. glibc keeps
// what a burst of them freed in each thread's arena: holes below blocks still in use, which its
// own trimming of an arena's top never reaches (64 connections of 15 MB bodies left 600-850 MB
// resident, against 85 MB before them). malloc_trim returns every free page of every arena; it
// runs once a whole second has passed without a large body, never during a burst, whose pages
// would only be faulted in again. Thread-safe.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>

namespace kv::http {

// A request or answer body of at least this many bytes counts as large.
inline constexpr std::size_t kLargeBodyBytes = 256 * 1024;

// Notes the bodies of a request that is over; cheap for small ones (nothing shared is touched).
void noteBodies(std::size_t requestBytes, std::size_t answerBytes);

// Starts the once-a-second check on the executor; it lasts as long as the executor's loop.
void returnMemoryAfterBursts(const boost::asio::any_io_executor& executor);

}  // namespace kv::http
