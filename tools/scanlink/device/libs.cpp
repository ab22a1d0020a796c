#include "device/libs.hpp"

#include <mutex>
#include <stdexcept>

#include "text.hpp"

namespace scanlink {

namespace {

template <class Fn>
void bind(const Library& lib, const char* file, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(lib.symbol(name));
    if (fn == nullptr) throw std::runtime_error(std::string(file) + " has no export " + name);
}

// An export that older files do not have: null then.
template <class Fn>
void bindOptional(const Library& lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(lib.symbol(name));
}

void SCAN_CALL collectAlert(void* context, const char16_t*, const char16_t* message) {
    try {
        static_cast<Alerts*>(context)->add(scan::toUtf8(message != nullptr ? message : u""));
    } catch (...) {
        // A message that cannot be stored is lost; the failure still shows.
    }
}

}  // namespace

// The libraries keep one message presenter and one trace hook for the whole
// process, whoever installed them: the collector lives as long as any
// Libraries (and so any transfer object) that may present a message, and
// keeps both libraries loaded until it has taken itself out again.
struct LibraryHooks {
    LibraryHooks(std::shared_ptr<Library> wirelane, std::shared_ptr<Library> ferrix, const WirelaneApi& wl,
                 const FerrixApi& fx)
        : wirelaneLib(std::move(wirelane)), ferrixLib(std::move(ferrix)), setTraceHook(wl.SetTraceHook),
          onSetAlert(fx.OnSetAlert) {
        onSetAlert(&collectAlert, &alerts);
    }
    ~LibraryHooks() {
        onSetAlert(nullptr, nullptr);
        setTraceHook(nullptr, nullptr);
    }
    LibraryHooks(const LibraryHooks&) = delete;
    LibraryHooks& operator=(const LibraryHooks&) = delete;

    std::shared_ptr<Library> wirelaneLib;
    std::shared_ptr<Library> ferrixLib;
    decltype(&::SetTraceHook) setTraceHook;
    decltype(&::OnSetAlert) onSetAlert;
    Alerts alerts;
};

namespace {

std::mutex g_hooksLock;
std::weak_ptr<LibraryHooks> g_hooks;

}  // namespace

std::string Alerts::take() {
    std::string all;
    for (const auto& m : messages_) {
        if (!all.empty()) all += "; ";
        all += m;
    }
    messages_.clear();
    return all;
}

Libraries::Libraries(const std::filesystem::path& dir) {
    const std::string wlFile = libraryFileName("wirelane");
    const std::string fxFile = libraryFileName("ferrix");
    std::string error;
    wirelane_ = loadLibrary(dir / wlFile, error);
    if (!wirelane_) throw std::runtime_error(error);
    ferrix_ = loadLibrary(dir / fxFile, error);
    if (!ferrix_) throw std::runtime_error(error);

    const Library& w = *wirelane_;
    const char* wf = wlFile.c_str();
    bind(w, wf, "SetPort", wl_.SetPort);
    bind(w, wf, "SetTimeOut", wl_.SetTimeOut);
    bind(w, wf, "ClearRxData", wl_.ClearRxData);
    bind(w, wf, "GetError", wl_.GetError);
    bind(w, wf, "PLink", wl_.PLink);
    bind(w, wf, "OffLink", wl_.OffLink);
    bind(w, wf, "Delete_File", wl_.Delete_File);
    bind(w, wf, "Write_File", wl_.Write_File);
    bind(w, wf, "WriteData", wl_.WriteData);
    bind(w, wf, "Read_File", wl_.Read_File);
    bind(w, wf, "ReadData", wl_.ReadData);
    bind(w, wf, "GetRTC", wl_.GetRTC);
    bind(w, wf, "SetRTC", wl_.SetRTC);
    bind(w, wf, "SetTraceHook", wl_.SetTraceHook);
    bind(w, wf, "GetPortSystemError", wl_.GetPortSystemError);
    bindOptional(w, "WirelaneVersion", wl_.WirelaneVersion);

    const Library& f = *ferrix_;
    const char* ff = fxFile.c_str();
    bind(f, ff, "GetTransObj", fx_.GetTransObj);
    bind(f, ff, "ReleaseObj", fx_.ReleaseObj);
    bind(f, ff, "OnSetFunction", fx_.OnSetFunction);
    bind(f, ff, "ObSetPort", fx_.ObSetPort);
    bind(f, ff, "ObSetExType", fx_.ObSetExType);
    bind(f, ff, "ObPLink", fx_.ObPLink);
    bind(f, ff, "ObOffLink", fx_.ObOffLink);
    bind(f, ff, "ObDelete", fx_.ObDelete);
    bind(f, ff, "ObGetRTC", fx_.ObGetRTC);
    bind(f, ff, "ObSetRTC", fx_.ObSetRTC);
    bind(f, ff, "ObSetHead", fx_.ObSetHead);
    bind(f, ff, "ObWrite", fx_.ObWrite);
    bind(f, ff, "ObRead", fx_.ObRead);
    bind(f, ff, "OnAskType", fx_.OnAskType);
    bind(f, ff, "OnSetAlert", fx_.OnSetAlert);
    bind(f, ff, "TextCreate", fx_.TextCreate);
    bind(f, ff, "TextRelease", fx_.TextRelease);
    bind(f, ff, "TextChars", fx_.TextChars);
    bind(f, ff, "TextLength", fx_.TextLength);
    bindOptional(f, "FerrixVersion", fx_.FerrixVersion);
    bindOptional(f, "FerrixLinkCodesSet", fx_.FerrixLinkCodesSet);

    std::lock_guard guard(g_hooksLock);
    hooks_ = g_hooks.lock();
    if (!hooks_) {
        hooks_ = std::make_shared<LibraryHooks>(wirelane_, ferrix_, wl_, fx_);
        g_hooks = hooks_;
    }
}

Libraries::~Libraries() {
    std::lock_guard guard(g_hooksLock);
    hooks_.reset();
}

Alerts& Libraries::alerts() { return hooks_->alerts; }

LinkFunctionTable Libraries::table() const {
    LinkFunctionTable t{};
    t.SetPort = wl_.SetPort;
    t.SetTimeOut = wl_.SetTimeOut;
    t.Spare = wl_.ClearRxData;
    t.GetError = wl_.GetError;
    t.PLink = wl_.PLink;
    t.OffLink = wl_.OffLink;
    t.AfterRead = wl_.ClearRxData;
    t.Delete_File = wl_.Delete_File;
    t.Write_File = wl_.Write_File;
    t.WriteData = wl_.WriteData;
    t.Read_File = wl_.Read_File;
    t.ReadData = wl_.ReadData;
    t.BeforeCommand = wl_.ClearRxData;
    t.GetRTC = wl_.GetRTC;
    t.SetRTC = wl_.SetRTC;
    return t;
}

ScanText Libraries::text(std::string_view utf8) const {
    // Bytes that are no UTF-8 reach the libraries as they are, and names
    // that have no exact form are refused there rather than changed here.
    const std::u16string units = scan::bytesToUtf16(utf8);
    return fx_.TextCreate(units.data(), static_cast<int32_t>(units.size()));
}

std::string Libraries::takeText(ScanText text) const {
    const std::u16string_view units(fx_.TextChars(text), static_cast<size_t>(fx_.TextLength(text)));
    std::string out = scan::toUtf8(units);
    fx_.TextRelease(text);
    return out;
}

std::string libraryVersions(const std::filesystem::path& dir) {
    const std::string wlFile = libraryFileName("wirelane");
    const std::string fxFile = libraryFileName("ferrix");
    try {
        const Libraries libs(dir);
        const char* const older = "(version unknown: a file older than its version export)";
        std::string text = wlFile + " " + (libs.link().WirelaneVersion ? libs.link().WirelaneVersion() : older) + "\n";
        text += fxFile + " " + (libs.fx().FerrixVersion ? libs.fx().FerrixVersion() : older) + ", link codes: ";
        if (libs.fx().FerrixLinkCodesSet == nullptr)
            text += "unknown";
        else if (libs.fx().FerrixLinkCodesSet() != 0)
            text += "set for real scanners";
        else
            text += "the build's defaults (only the device emulator accepts them)";
        return text + "\n";
    } catch (const std::exception& e) {
        return "the libraries (" + wlFile + ", " + fxFile + ") cannot be loaded: " + e.what() + "\n";
    }
}

TransferObject::TransferObject(Libraries& libs, const std::string& model, const std::string& port, uint32_t baud,
                               bool exType)
    : libs_(libs) {
    const FerrixApi& fx = libs.fx();
    obj_ = fx.GetTransObj(libs.text(model));
    if (obj_ == nullptr) throw std::runtime_error("the transfer library does not know the model " + model);
    const LinkFunctionTable table = libs.table();
    fx.OnSetFunction(obj_, &table);
    fx.ObSetPort(obj_, libs.text(port), libs.text(std::to_string(baud)));
    fx.ObSetExType(obj_, exType ? 1 : 0);
}

TransferObject::~TransferObject() {
    if (obj_ != nullptr) libs_.fx().ReleaseObj(obj_);
}

}  // namespace scanlink
