// The legacy default stream: all device work (launches, memset, memcpy) runs
// one item at a time in call order, whichever host thread issues it.
#pragma once

#include <mutex>

namespace host_runtime::detail {

std::mutex& default_stream();

}  // namespace host_runtime::detail
