// cudaGetLastError, cudaPeekAtLastError and the texts of the error codes.
#include "error_state.h"

namespace {

// One row of the lookup: the code, the enumerator's spelling that cudaGetErrorName returns, and
// the text that cudaGetErrorString returns.
struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* description;
};

// Searched front to back. A code listed twice would only ever give its first row, and a code
// missing here gets kUnrecognized from both lookups.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
};

// Both lookups share this, so an unknown code gets the same text as its name and as its
// description.
constexpr const char* kUnrecognized = "unrecognized error code";

// A linear scan over the short table; nullptr means the code has no row.
const ErrorText* find_text(cudaError_t error) {
    for (const ErrorText& text : kErrorTexts)
        if (text.code == error) return &text;
    return nullptr;
}

}  // namespace

cudaError_t cudaGetLastError(void) {
    using namespace host_runtime::detail;
    cudaError_t sticky = sticky_error();
    // A sticky fault wins and is left in place; only the thread's own error is cleared. After a
    // kernel fault, every call keeps returning cudaErrorLaunchFailure until cudaDeviceReset.
    return sticky != cudaSuccess ? sticky : take_thread_error();
}

cudaError_t cudaPeekAtLastError(void) {
    using namespace host_runtime::detail;
    cudaError_t sticky = sticky_error();
    // Same order as cudaGetLastError but clears nothing, so two calls in a row return the same
    // code.
    return sticky != cudaSuccess ? sticky : peek_thread_error();
}

const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* text = find_text(error);
    return text ? text->description : kUnrecognized;
}

const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* text = find_text(error);
    return text ? text->name : kUnrecognized;
}
