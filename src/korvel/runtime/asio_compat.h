// Internal: spellings that moved between Asio releases (Debian 12 ships 1.22,
// Debian 13 ships 1.30). Included by the runtime's .cpp files only.
#pragma once

#if __has_include(<asio/as_tuple.hpp>)
#include <asio/as_tuple.hpp>
namespace korvel::rt::detail {
using asio::as_tuple;
}
#else
#include <asio/experimental/as_tuple.hpp>
namespace korvel::rt::detail {
using asio::experimental::as_tuple;
}
#endif

#include <asio/use_awaitable.hpp>

namespace korvel::rt::detail {
// The completion token of every awaited Asio operation here: errors come
// back as values in a tuple, never as exceptions.
inline constexpr auto use_tuple = as_tuple(asio::use_awaitable);
}  // namespace korvel::rt::detail
