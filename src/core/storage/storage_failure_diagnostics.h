#pragma once

#include <exception>
#include <string>

namespace core {

// One short code for any failure of the secure store, shown on the storage-error page and sent
// in diagnostics reports. Never the failure's text, which may hold data.
class StorageFailureDiagnostics
{
public:
    StorageFailureDiagnostics() = delete;
    static std::string code(std::exception_ptr error);
};

} // namespace core
