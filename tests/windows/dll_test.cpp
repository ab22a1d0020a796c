// Wirelane.dll and Ferrix.dll loaded and called the way a host does: by
// LoadLibraryW from the program's own directory and GetProcAddress with the
// plain names. Checks what only the real Windows modules show: every name
// resolves, 32-bit exports remove their own arguments (__stdcall), texts
// cross the two modules, and Ferrix captions its messages with the file name
// it was loaded from.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ferrix.h"
#include "wirelane.h"

#include "dll_exports.inc"

namespace {

std::filesystem::path programDirectory() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return std::filesystem::path(path).parent_path();
}

// A loaded module, freed at the end of the test.
class Module {
public:
    explicit Module(const std::filesystem::path& file) : handle_(::LoadLibraryW(file.c_str())) {}
    ~Module() {
        if (handle_ != nullptr) ::FreeLibrary(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    void* raw(const char* name) const {
        return reinterpret_cast<void*>(::GetProcAddress(handle_, name));
    }
    template <typename Fn>
    Fn get(const char* name) const {
        return reinterpret_cast<Fn>(raw(name));
    }

private:
    HMODULE handle_;
};

class Dlls : public ::testing::Test {
protected:
    Module wirelane{programDirectory() / L"Wirelane.dll"};
    Module ferrix{programDirectory() / L"Ferrix.dll"};
};

TEST_F(Dlls, EveryExportResolvesByItsPlainName) {
    ASSERT_TRUE(wirelane.loaded()) << "LoadLibraryW(Wirelane.dll) failed: " << ::GetLastError();
    ASSERT_TRUE(ferrix.loaded()) << "LoadLibraryW(Ferrix.dll) failed: " << ::GetLastError();
    for (const char* name : kWirelaneExports) EXPECT_NE(wirelane.raw(name), nullptr) << "Wirelane.dll: " << name;
    for (const char* name : kFerrixExports) EXPECT_NE(ferrix.raw(name), nullptr) << "Ferrix.dll: " << name;
}

#if defined(_WIN32) && !defined(_WIN64)
// Calls fn with five 32-bit stack arguments and returns how many bytes of
// them the callee removed: 4 per parameter for __stdcall, 0 for __cdecl.
// The surplus arguments sit harmlessly above those the callee reads.
uint32_t bytesRemovedByCallee(void* fn, const uint32_t (&args)[5]) {
    uint32_t removed = 0;
    asm volatile(
        "movl %%esp, %%esi\n\t"
        "pushl 16(%[a])\n\t"
        "pushl 12(%[a])\n\t"
        "pushl 8(%[a])\n\t"
        "pushl 4(%[a])\n\t"
        "pushl (%[a])\n\t"
        "call *%[fn]\n\t"
        "movl %%esp, %%eax\n\t"
        "subl %%esi, %%eax\n\t"
        "addl $20, %%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(removed)
        : [fn] "b"(fn), [a] "D"(args)
        : "ecx", "edx", "esi", "memory", "cc");
    return removed;
}

extern "C" __attribute__((noinline, used)) uint32_t __cdecl cdeclSample(uint32_t a, uint32_t b) { return a + b; }
extern "C" __attribute__((noinline, used)) uint32_t __stdcall stdcallSample(uint32_t a, uint32_t b) { return a + b; }

TEST_F(Dlls, ThirtyTwoBitExportsRemoveTheirOwnArguments) {
    ASSERT_TRUE(wirelane.loaded() && ferrix.loaded());
    // The measurement tells the two conventions apart.
    const uint32_t zeros[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(bytesRemovedByCallee(reinterpret_cast<void*>(&cdeclSample), zeros), 0u);
    EXPECT_EQ(bytesRemovedByCallee(reinterpret_cast<void*>(&stdcallSample), zeros), 8u);

    // Exports that are safe to call with null or zero arguments, and the
    // size of their parameter lists.
    struct Case {
        const Module* module;
        const char* name;
        uint32_t argumentBytes;
    };
    const Case cases[] = {
        {&wirelane, "TextLength", 4},   {&wirelane, "TextCreate", 8},  {&wirelane, "SetTimeOut", 4},
        {&wirelane, "SetReadValue", 16}, {&wirelane, "TxData", 8},     {&wirelane, "SetTraceHook", 8},
        {&wirelane, "SetPort", 20},      {&ferrix, "TextRelease", 4},  {&ferrix, "GetTransObj", 4},
        {&ferrix, "ObSetPort", 12},      {&ferrix, "ObWrite", 20},     {&ferrix, "ObRead", 16},
        {&ferrix, "OnAskType", 4},       {&ferrix, "OnSetAlert", 8},
    };
    for (const Case& c : cases) {
        void* fn = c.module->raw(c.name);
        ASSERT_NE(fn, nullptr) << c.name;
        EXPECT_EQ(bytesRemovedByCallee(fn, zeros), c.argumentBytes) << c.name;
    }
    // SetPort with a null name left the port name empty; keep the default
    // time-out for whatever runs next in this process.
    wirelane.get<void(SCAN_CALL*)(uint32_t)>("SetTimeOut")(100);
}
#endif

TEST_F(Dlls, TextMadeByOneModuleIsFreedByTheOther) {
    ASSERT_TRUE(wirelane.loaded() && ferrix.loaded());
    auto create = wirelane.get<ScanText(SCAN_CALL*)(const char16_t*, int32_t)>("TextCreate");
    auto addRef = ferrix.get<ScanText(SCAN_CALL*)(ScanText)>("TextAddRef");
    auto length = ferrix.get<int32_t(SCAN_CALL*)(ScanText)>("TextLength");
    auto chars = ferrix.get<const char16_t*(SCAN_CALL*)(ScanText)>("TextChars");
    auto release = ferrix.get<void(SCAN_CALL*)(ScanText)>("TextRelease");
    ASSERT_TRUE(create && addRef && length && chars && release);

    ScanText text = create(u"COM7", -1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(addRef(text), text);
    EXPECT_EQ(length(text), 4);
    EXPECT_EQ(std::u16string(chars(text)), u"COM7");
    release(text);
    EXPECT_EQ(text->refs, 1u);
    release(text);  // the block goes back to Wirelane's allocator
}

struct Alert {
    std::u16string caption;
    std::u16string message;
    int count = 0;
};

void SCAN_CALL recordAlert(void* context, const char16_t* caption, const char16_t* message) {
    auto* alert = static_cast<Alert*>(context);
    alert->caption = caption;
    alert->message = message;
    ++alert->count;
}

// The caption is the name of the file that the DLL was loaded from, found
// from its own module handle at run time: a copy under another name shows
// that name, not the program's and not a built-in one.
TEST(FerrixDll, CaptionIsTheFileNameItWasLoadedFrom) {
    const std::filesystem::path copy = programDirectory() / L"FerrixRenamed.dll";
    std::error_code error;
    std::filesystem::copy_file(programDirectory() / L"Ferrix.dll", copy,
                               std::filesystem::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message();
    {
        Module renamed(copy);
        ASSERT_TRUE(renamed.loaded()) << ::GetLastError();
        auto getTransObj = renamed.get<TransObject*(SCAN_CALL*)(ScanText)>("GetTransObj");
        auto onSetAlert = renamed.get<void(SCAN_CALL*)(AlertProc, void*)>("OnSetAlert");
        auto obPLink = renamed.get<bool(SCAN_CALL*)(TransObject*)>("ObPLink");
        auto releaseObj = renamed.get<void(SCAN_CALL*)(TransObject*)>("ReleaseObj");
        auto textCreate = renamed.get<ScanText(SCAN_CALL*)(const char16_t*, int32_t)>("TextCreate");
        ASSERT_TRUE(getTransObj && onSetAlert && obPLink && releaseObj && textCreate);

        Alert alert;
        onSetAlert(&recordAlert, &alert);
        TransObject* object = getTransObj(textCreate(u"K410", -1));
        ASSERT_NE(object, nullptr);
        EXPECT_FALSE(obPLink(object));  // no link function table installed
        releaseObj(object);
        onSetAlert(nullptr, nullptr);

        EXPECT_EQ(alert.count, 1);
        EXPECT_EQ(alert.caption, u"FerrixRenamed");
        EXPECT_EQ(alert.message, u"Load dll file fail!");
    }
    std::filesystem::remove(copy, error);
}

// Linking through a COM port that does not exist fails at the open, with
// the port closed, LinkError 2 and the system's "not found" kept.
TEST_F(Dlls, LinkingThroughAMissingComPortFailsToOpen) {
    ASSERT_TRUE(wirelane.loaded());
    auto create = wirelane.get<ScanText(SCAN_CALL*)(const char16_t*, int32_t)>("TextCreate");
    auto setPort = wirelane.get<void(SCAN_CALL*)(ScanText, uint32_t, uint8_t, uint8_t, uint8_t)>("SetPort");
    auto pLink = wirelane.get<bool(SCAN_CALL*)(const char*)>("PLink");
    auto getError = wirelane.get<int32_t(SCAN_CALL*)()>("GetError");
    auto txData = wirelane.get<bool(SCAN_CALL*)(const uint8_t*, uint32_t)>("TxData");
    auto portError = wirelane.get<int32_t(SCAN_CALL*)()>("GetPortSystemError");
    ASSERT_TRUE(create && setPort && pLink && getError && txData && portError);

    setPort(create(u"\\\\.\\COM231", -1), 115200, 8, 0, 0);
    EXPECT_FALSE(pLink("K410LINK"));
    EXPECT_EQ(getError(), 2);
    const int32_t why = portError();
    EXPECT_TRUE(why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) << why;
    EXPECT_FALSE(txData(nullptr, 0));  // no port open
}

}  // namespace
