// The two libraries as the host sees them: loaded at run time from the
// program's folder, every export looked up by its plain name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferrix.h"
#include "sys/host.hpp"
#include "wirelane.h"

namespace scanlink {

struct WirelaneApi {
    decltype(&::SetPort) SetPort = nullptr;
    decltype(&::SetTimeOut) SetTimeOut = nullptr;
    decltype(&::ClearRxData) ClearRxData = nullptr;
    decltype(&::GetError) GetError = nullptr;
    decltype(&::PLink) PLink = nullptr;
    decltype(&::OffLink) OffLink = nullptr;
    decltype(&::Delete_File) Delete_File = nullptr;
    decltype(&::Write_File) Write_File = nullptr;
    decltype(&::WriteData) WriteData = nullptr;
    decltype(&::Read_File) Read_File = nullptr;
    decltype(&::ReadData) ReadData = nullptr;
    decltype(&::GetRTC) GetRTC = nullptr;
    decltype(&::SetRTC) SetRTC = nullptr;
    decltype(&::SetTraceHook) SetTraceHook = nullptr;
    decltype(&::GetPortSystemError) GetPortSystemError = nullptr;
    // Null when the file is older than this export.
    decltype(&::WirelaneVersion) WirelaneVersion = nullptr;
};

struct FerrixApi {
    decltype(&::GetTransObj) GetTransObj = nullptr;
    decltype(&::ReleaseObj) ReleaseObj = nullptr;
    decltype(&::OnSetFunction) OnSetFunction = nullptr;
    decltype(&::ObSetPort) ObSetPort = nullptr;
    decltype(&::ObSetExType) ObSetExType = nullptr;
    decltype(&::ObPLink) ObPLink = nullptr;
    decltype(&::ObOffLink) ObOffLink = nullptr;
    decltype(&::ObDelete) ObDelete = nullptr;
    decltype(&::ObGetRTC) ObGetRTC = nullptr;
    decltype(&::ObSetRTC) ObSetRTC = nullptr;
    decltype(&::ObSetHead) ObSetHead = nullptr;
    decltype(&::ObWrite) ObWrite = nullptr;
    decltype(&::ObRead) ObRead = nullptr;
    decltype(&::OnAskType) OnAskType = nullptr;
    decltype(&::OnSetAlert) OnSetAlert = nullptr;
    decltype(&::TextCreate) TextCreate = nullptr;
    decltype(&::TextRelease) TextRelease = nullptr;
    decltype(&::TextChars) TextChars = nullptr;
    decltype(&::TextLength) TextLength = nullptr;
    // Null when the file is older than these exports.
    decltype(&::FerrixVersion) FerrixVersion = nullptr;
    decltype(&::FerrixLinkCodesSet) FerrixLinkCodesSet = nullptr;
};

// Messages that Ferrix presents, collected instead of shown.
class Alerts {
public:
    void add(std::string message) { messages_.push_back(std::move(message)); }
    // The messages since the last take, joined by "; "; empty when none.
    std::string take();

private:
    std::vector<std::string> messages_;
};

// What the host installs in the libraries (process-wide settings there): the
// alert collector, shared by every Libraries of the process. Defined in
// libs.cpp.
struct LibraryHooks;

class Libraries {
public:
    // Loads both libraries from `dir` and installs the alert collector, or
    // joins the one that another Libraries of this process installed. The
    // collector stays installed, and the libraries loaded, while any
    // Libraries lives: the last one gone restores the libraries' defaults
    // (the default message presenter, no trace hook).
    // Throws std::runtime_error naming the file or export that is missing.
    explicit Libraries(const std::filesystem::path& dir);
    ~Libraries();
    Libraries(const Libraries&) = delete;
    Libraries& operator=(const Libraries&) = delete;

    const WirelaneApi& link() const { return wl_; }
    const FerrixApi& fx() const { return fx_; }
    // The messages presented by any library object of the process.
    Alerts& alerts();

    // The table a transfer object calls: Wirelane's exports, with
    // ClearRxData in the three entries of the host's choice (Spare,
    // AfterRead, BeforeCommand): it only drops stale input, never closes
    // the port, and does nothing while the port is closed.
    LinkFunctionTable table() const;

    // A new text (one reference) for handing to an export.
    ScanText text(std::string_view utf8) const;
    // The text's contents in UTF-8, then releases the caller's reference.
    std::string takeText(ScanText text) const;

private:
    std::shared_ptr<Library> wirelane_;
    std::shared_ptr<Library> ferrix_;
    WirelaneApi wl_;
    FerrixApi fx_;
    std::shared_ptr<LibraryHooks> hooks_;
};

// Lines for --version: the file and version of each library loaded from
// `dir`, and whether Ferrix's link codes are the build's defaults or were set
// for real scanners (never the codes); the reason when they cannot be loaded.
std::string libraryVersions(const std::filesystem::path& dir);

// A transfer object of one model on one port, with the link table
// installed. Released when destroyed.
class TransferObject {
public:
    // Throws std::runtime_error when Ferrix refuses the model name.
    TransferObject(Libraries& libs, const std::string& model, const std::string& port, uint32_t baud,
                   bool exType);
    ~TransferObject();
    TransferObject(const TransferObject&) = delete;
    TransferObject& operator=(const TransferObject&) = delete;
    TransObject* get() const { return obj_; }

private:
    Libraries& libs_;
    TransObject* obj_ = nullptr;
};

}  // namespace scanlink
