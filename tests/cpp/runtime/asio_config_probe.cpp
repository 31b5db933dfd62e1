// Asio included before any standard header: how Asio configures itself when
// it is the first thing a file reads. Compared by asio_config_test.cpp with a
// file that reads a standard header first.
#include <asio/detail/config.hpp>

namespace korvel::rt::testing {

bool asio_uses_aligned_alloc_when_included_first() {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  return true;
#else
  return false;
#endif
}

}  // namespace korvel::rt::testing
