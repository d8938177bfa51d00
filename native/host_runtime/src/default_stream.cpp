/*
 * One process-wide mutex, created on first use, that every stream operation holds.
 */
#include "default_stream.h"

namespace host_runtime::detail {

std::mutex& default_stream() {
    static std::mutex stream;
    return stream;
}

}  // namespace host_runtime::detail
