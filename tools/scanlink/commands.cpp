/*
 * Carries out scanlink's commands on a scanner or the built-in device. A Host holds the options,
 * the port, the loaded libraries and the JSON report; connect() sets the port and loads the
 * libraries, and model() finds the device's table. Commands on one device file then open a
 * RowSession, which checks the row, makes the transfer object and links; its destructor unlinks.
 * Problems leave as exceptions: UsageError for bad arguments, Failure for what went wrong,
 * Interrupted from checkpoint(). Each command fills the report as it goes and ends with a line
 * through say().
 */
#include "commands.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "guards.hpp"
#include "host.hpp"
#include "image.hpp"
#include "progress.hpp"
#include "read_file.hpp"
#include "stop.hpp"
#include "text.hpp"

namespace scanlink {

namespace m = scan::models;
namespace fs = std::filesystem;

namespace {

// Every chunk on the wire: a delete request is noted for the stop messages,
// and the trace (--trace) shows it.
void SCAN_CALL wireHook(void* context, int32_t direction, const uint8_t* bytes, uint32_t count) {
    if (stop::sendsDeleteRequest(direction, bytes, count)) stop::deviceFileDeleted();
    // The context is the Host that loadLibraries() registered, so it must stay at its address for
    // as long as the libraries can call back.
    WireTrace* trace = static_cast<Host*>(context)->trace();
    if (trace == nullptr) return;
    // The device library makes this call, and no exception may pass out through its frames.
    try {
        trace->onBytes(direction, std::span(bytes, count));
    } catch (...) {
        // A trace line that cannot be printed is lost; the transfer goes on.
    }
}

// Turns the error text of readWholeFile into a Failure; an empty text means that the file was
// read.
std::vector<uint8_t> readFile(const fs::path& path) {
    std::vector<uint8_t> bytes;
    if (const std::string error = readWholeFile(path, bytes); !error.empty())
        throw Failure("cannot read " + path.string() + ": " + error);
    return bytes;
}

void writeFile(const fs::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw Failure("cannot write " + path.string());
}

std::string hexBytes(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

char hexDigit(uint32_t v) { return "0123456789ABCDEF"[v & 15]; }

// Always eight digits, the highest first: 0x1000 gives "0x00001000". hexDigit() masks off the bits
// above the lowest four.
std::string hex32(uint32_t v) {
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) s += hexDigit(v >> shift);
    return s;
}

std::string utcText(uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
#ifdef _WIN32
    // Microsoft's function takes the result first, the reverse of the order in gmtime_r.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

// A PC file the download can read: checked before anything is sent.
void requireInputFile(const std::string& file) {
    // With an error code, is_regular_file gives false instead of throwing, so a folder, a missing
    // file and a path that cannot be examined are all refused here. Opening the file then finds
    // one that exists but may not be read.
    std::error_code ec;
    if (!fs::is_regular_file(pcPath(file), ec)) throw UsageError("no such file: " + file);
    std::ifstream in(pcPath(file), std::ios::binary);
    if (!in) throw UsageError("cannot read " + file);
}

struct TransferResult {
    bool ok;
    double seconds;
    bool deviceFileLost = false;  // a failed download after the device deleted its file
};

// What the command says when a download failed: the library's message, and
// the device file that the scanner is left without, if it deleted it.
std::string writeFailure(Host& host, const m::FileRow& row, const TransferResult& r) {
    // Called once per failure, since failureText() takes the library's pending message. The lost
    // file goes into the JSON report as well as into the text.
    std::string text = "write failed: " + host.failureText();
    if (r.deviceFileLost) {
        text += "; the scanner is left without " + row.fileName();
        host.report()["device_file_lost"] = true;
    }
    return text;
}

TransferResult download(Host& host, TransferObject& obj, const m::FileRow& row, int index, const std::string& file) {
    // Declared before the display, which holds its address, so it outlives the display. ObWrite
    // gets the same address to report its progress.
    int32_t progress = 0;
    // The total is the size of the row's region, not that of the PC file. Nothing is displayed
    // when quiet, nor when final lines are off, as in the demo, and stderr is no terminal.
    ProgressDisplay display("write " + row.fileName(), &progress, row.regionSize, stderrIsTerminal(),
                            host.options().quiet || (!host.finalLines() && !stderrIsTerminal()));
    stop::armDownload(row.fileName());
    const bool ok = host.libs().fx().ObWrite(obj.get(), index, 0, host.libs().text(file), &progress);
    // Asked while the download is still armed, and only for a failed one: a download that
    // succeeded has put a file in place again.
    const bool lost = !ok && stop::deviceFileGone();
    stop::disarm();
    display.finish(ok);
    return {ok, display.seconds(), lost};
}

// Same order as download(): arm, transfer, disarm, finish the display. deviceFileLost keeps its
// default of false.
TransferResult upload(Host& host, TransferObject& obj, const m::FileRow& row, int index, const std::string& file) {
    int32_t progress = 0;
    ProgressDisplay display("read " + row.fileName(), &progress, row.regionSize, stderrIsTerminal(),
                            host.options().quiet || (!host.finalLines() && !stderrIsTerminal()));
    stop::armUpload(pcPath(file), file);
    const bool ok = host.libs().fx().ObRead(obj.get(), index, host.libs().text(file), &progress);
    stop::disarm();
    display.finish(ok);
    return {ok, display.seconds()};
}

// Downloads, uploads again and compares with what the device should hold.
// Returns the first differing offset, or nullopt when all bytes agree.
std::optional<size_t> verifyRow(Host& host, TransferObject& obj, const m::Model& model, int index,
                                const std::string& file, const fs::path& scratch) {
    const m::FileRow& row = model.files[static_cast<size_t>(index)];
    const std::vector<uint8_t> pc = readFile(pcPath(file));
    // Taken before the write and kept for preparedHead(), which needs it to tell what the device
    // should hold afterwards. Having no head is reported only after the write.
    const std::optional<Head> programHead = checkProgramPresent(host.libs().link(), model, index);
    host.checkpoint("the write");
    if (const TransferResult r = download(host, obj, row, index, file); !r.ok) throw Failure(writeFailure(host, row, r));
    const auto prepared = preparedHead(pc, row, index, programHead);
    if (!prepared) throw Failure("the device holds no program head to build the data file's head from");
    const std::vector<uint8_t> expected = expectedImage(pc, row, *prepared);

    // The last place to stop between the two transfers; the text tells the user that the device
    // file has already been replaced.
    host.checkpoint("the read-back (" + row.fileName() + " was written)");
    const int slot = stop::keepTemporary(scratch, false);
    const bool read = upload(host, obj, row, index, scratch.string()).ok;
    std::vector<uint8_t> got;
    // Kept rather than thrown at once, so that the scratch file is removed and its slot given back
    // before either failure is reported.
    const std::string readError = read ? readWholeFile(scratch, got) : std::string();
    std::error_code ec;
    fs::remove(scratch, ec);
    stop::forgetTemporary(slot);
    if (!read) throw Failure("read failed: " + host.failureText());
    // The upload went well but its file cannot be read here: no comparison.
    if (!readError.empty())
        throw Failure("cannot read back " + row.fileName() + " from " + scratch.string() + ": " + readError);
    // Only the part that both have is compared, so mismatch() does not run past the shorter one.
    const size_t common = std::min(got.size(), expected.size());
    const auto diff = std::mismatch(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(common),
                                    got.begin());
    if (diff.first != expected.begin() + static_cast<std::ptrdiff_t>(common))
        return static_cast<size_t>(diff.first - expected.begin());
    // Equal as far as both go but of different length: the difference is where the shorter one
    // ends. With 100 bytes read and 128 expected, the result is 100.
    if (got.size() != expected.size()) return common;
    return std::nullopt;
}

// A file name in the temporary folder that no other run picks.
fs::path scratchPath() {
    std::random_device random;
    char name[48];
    // Two 32-bit random numbers give 16 hexadecimal digits; the whole name takes 36 characters of
    // the 48.
    std::snprintf(name, sizeof name, "scanlink-verify-%08x%08x.bin", random(), random());
    return fs::temp_directory_path() / name;
}

// A new folder of this run's own in the temporary folder: made under a name
// that nothing had (never one that exists already, nor a link planted
// there), readable by this user alone on POSIX.
fs::path makeOwnFolder(const std::string& prefix) {
#ifdef _WIN32
    std::random_device random;
    // A name that is taken leads to a new one; any other error, such as a folder that may not be
    // written, would only repeat and ends the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        // The buffer leaves room for a prefix of 47 characters; a longer one would cut off random
        // digits.
        std::snprintf(name, sizeof name, "%s%08x%08x", prefix.c_str(), random(), random());
        const fs::path dir = fs::temp_directory_path() / name;
        std::error_code ec;
        // CreateDirectory: fails for a name that exists, whatever it is.
        if (fs::create_directory(dir, ec)) return dir;
        if (ec && ec != std::errc::file_exists)
            throw Failure("cannot make a folder in " + fs::temp_directory_path().string() + ": " + ec.message());
    }
    throw Failure("cannot make a folder of a new name in " + fs::temp_directory_path().string());
#else
    std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X in place, so `pattern` holds the real name afterwards. It creates
    // the folder with mode 0700.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw Failure("cannot make a folder in " + fs::temp_directory_path().string() + ": " + std::strerror(errno));
    return pattern;
#endif
}

}  // namespace

// ---- Host ------------------------------------------------------------------------

Host::Host(Options options, std::string command) : opt_(std::move(options)) {
    report_["command"] = std::move(command);
}

Host::~Host() {
    // Only flushed here: trace_ itself lives until the members are destroyed, so wireHook can
    // still use it while the libraries close.
    if (trace_) trace_->flush();
    // The libraries go before the built-in device, so the port is closed first.
    libs_.reset();
    sim_.reset();
}

// Called right before a step that should not begin after an interrupt. It stops nothing that is
// already running; `what` must read well after "interrupted before".
void Host::checkpoint(const std::string& what) const {
    if (stop::count() > 0) throw Interrupted("interrupted before " + what + "; nothing more was started");
}

void Host::say(const std::string& line) const {
    // Silent with --json as well, so that these lines do not mix with the report.
    if (!opt_.json && !opt_.quiet) std::cout << line << std::endl;
}

void Host::connect() {
    // Bad arguments are refused before a device is started or a library loaded.
    if (!opt_.model.empty() && m::findModel(opt_.model) == nullptr)
        throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    if (opt_.sim) {
        if (m::findModel(opt_.simModel) == nullptr)
            throw UsageError("unknown model for --sim: " + opt_.simModel + " (K410 or Q580)");
        std::string error;
        sim_ = startEmbeddedDevice(opt_.simModel, opt_.store, error);
        if (!sim_) throw Failure(error);
        // From here on the built-in device is a port like any other: the rest of the code uses
        // port_ and does not ask which kind it is.
        port_ = sim_->port();
        report_["sim"] = opt_.simModel;
    } else {
        if (opt_.port.empty()) throw UsageError("no port: give --port PORT (see 'scanlink ports') or --sim");
        if (!portExists(opt_.port)) throw UsageError("no such serial port: " + opt_.port);
        port_ = opt_.port;
    }
    report_["port"] = port_;
    loadLibraries();
}

void Host::loadLibraries() {
    // A second call does nothing, so the hook and the trace are set up once.
    if (libs_) return;
    // Repeated from connect(), because cmdHead comes here directly when a model is given.
    if (!opt_.model.empty() && m::findModel(opt_.model) == nullptr)
        throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    try {
        libs_ = std::make_unique<Libraries>(programDir());
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot load the libraries: ") + e.what());
    }
    if (opt_.trace) trace_ = std::make_unique<WireTrace>(stderr);
    // Installed without --trace too, since wireHook also watches for delete requests.
    libs_->link().SetTraceHook(&wireHook, this);
}

std::string Host::detect() {
    // The libraries must be loaded and port_ set. The probe is made as a Q580 whichever scanner is
    // there; the demo finds a K410 the same way.
    TransferObject probe(*libs_, "Q580", port_, opt_.baud, false);
    return libs_->takeText(libs_->fx().OnAskType(probe.get()));
}

const m::Model& Host::model() {
    // Found once and kept, so later calls neither ask the device again nor give another table.
    if (model_ != nullptr) return *model_;
    // A model given by the user is taken as it is, without asking the device. Otherwise connect()
    // must have come first, as detect() uses the port.
    if (!opt_.model.empty()) {
        model_ = m::findModel(opt_.model);
        if (model_ == nullptr) throw UsageError("unknown model " + opt_.model + " (K410 or Q580)");
    } else {
        const std::string found = detect();
        model_ = m::findModel(found);
        if (model_ == nullptr) throw Failure(noAnswerText());
    }
    report_["model"] = std::string(model_->name);
    return *model_;
}

const m::FileRow& Host::row(const m::Model& model, int index) const {
    // The negative case is tested first: cast to size_t, -1 would become a huge number.
    if (index < 0 || static_cast<size_t>(index) >= model.files.size())
        throw UsageError("file index " + std::to_string(index) + " is outside the " + std::string(model.name) +
                         " table (0 to " + std::to_string(model.files.size() - 1) + ")");
    return model.files[static_cast<size_t>(index)];
}

std::string Host::noAnswerText() {
    // A port that could not be opened explains the silence better than "no scanner answered", so
    // that reason comes first.
    const std::string why = portOpenFailure();
    return why.empty() ? "no scanner answered on " + port_ + otherHoldersNote(port_) : why;
}

std::string Host::portOpenFailure() {
    const int32_t error = libs_->link().GetPortSystemError();
    // 0 means that the system reported no error, and the empty text tells callers to look for
    // another reason.
    if (error == 0) return {};
    return "cannot open " + port_ + ": " + portOpenReason(port_, error);
}

std::string Host::failureText() {
    // Takes the message out of the library's alerts, so callers build their text from one call.
    // Without a message, the link's error number stands in.
    std::string text = libs_->alerts().take();
    if (text.empty()) text = "no reply that the device library could explain (link error " +
                             std::to_string(libs_->link().GetError()) + ")";
    return text;
}

LinkScope::LinkScope(Host& host, TransferObject& obj) : host_(host), obj_(obj) {
    // When linking fails, the constructor throws; the destructor then does not run, so ObOffLink
    // is called only for a link that was made.
    if (host.libs().fx().ObPLink(obj.get())) return;
    const std::string library = host.failureText();
    const std::string port = host.portOpenFailure();
    throw Failure(port.empty() ? "link failed: " + library + otherHoldersNote(host.port())
                               : port + " (" + library + ")");
}

LinkScope::~LinkScope() { host_.libs().fx().ObOffLink(obj_.get()); }

fs::path pcPath(const std::string& name) {
#ifdef _WIN32
    // Windows paths are UTF-16, and wchar_t has 16 bits there, so the units are copied one to one.
    // POSIX takes the bytes of the name as they are.
    const std::u16string units = scan::bytesToUtf16(name);
    return fs::path(std::wstring(units.begin(), units.end()));
#else
    return fs::path(name);
#endif
}

// Accepts "now", decimal and 0x-prefixed hexadecimal: "0x10" is 16, while "010" is decimal 10.
std::optional<uint32_t> parseClock(const std::string& text) {
    if (text == "now") return static_cast<uint32_t>(std::time(nullptr));
    std::string_view s = text;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // The whole text must be used up. "12s", "-1", a bare "0x" and 4294967296, one more than 32
    // bits hold, all give nothing.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// ---- Commands ----------------------------------------------------------------------

void cmdPorts(Host& host) {
    const auto ports = listPorts();
    host.report()["ports"] = ports;
    if (ports.empty()) host.say("no serial ports found");
    for (const auto& p : ports) host.say(p);
}

void cmdDetect(Host& host) {
    host.connect();
    const std::string found = host.detect();
    if (found.empty()) throw Failure(host.noAnswerText());
    host.report()["model"] = found;
    host.say(found);
}

void cmdFiles(Host& host) {
    // With a model given, the table is printed without a port, a device or the libraries.
    if (host.options().model.empty()) host.connect();
    const m::Model& model = host.model();
    nlohmann::json rows = nlohmann::json::array();
    host.say("index  file        address     region  head type");
    for (size_t i = 0; i < model.files.size(); ++i) {
        const m::FileRow& r = model.files[i];
        rows.push_back({{"index", i},
                        {"name", std::string(r.trimmedName())},
                        {"ext", std::string(r.ext)},
                        {"address", r.address},
                        {"size", r.regionSize},
                        {"headType", r.headType}});
        char line[96];
        std::snprintf(line, sizeof line, "%5zu  %-10s  %s  %7u  0x%02X", i, r.fileName().c_str(),
                      hex32(r.address).c_str(), r.regionSize, r.headType);
        host.say(line);
    }
    host.report()["files"] = rows;
}

void cmdHead(Host& host, int index) {
    // The head comes from the transfer library alone; a device is asked only
    // to find out the model.
    if (host.options().model.empty())
        host.connect();
    else
        host.loadLibraries();
    const m::Model& model = host.model();
    // Called for its check alone: an index outside the table throws before the library gets it.
    host.row(model, index);
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    Head head{};
    if (!host.libs().fx().ObSetHead(obj.get(), index, head.data())) throw Failure("the head could not be built");
    host.report()["model"] = std::string(model.name);
    host.report()["index"] = index;
    host.report()["head"] = hexBytes(head);
    // Sixteen bytes a line, as offset, hex and text. The inner loops always run through 16 bytes,
    // so the head's size must be a multiple of 16.
    for (size_t line = 0; line < head.size(); line += 16) {
        std::string text;
        char offset[24];
        std::snprintf(offset, sizeof offset, "%02zx: ", line);
        text = offset;
        for (size_t i = line; i < line + 16; ++i) text += hexBytes(std::span(&head[i], 1)) + " ";
        text += " ";
        // Printable ASCII, 0x20 to 0x7E, is shown as it is, and any other byte as a dot.
        for (size_t i = line; i < line + 16; ++i) text += head[i] >= 0x20 && head[i] < 0x7F ? char(head[i]) : '.';
        host.say(text);
    }
}

namespace {

// The model on the port, once the row index is known to be valid and the
// PC file to download (if any) fits the row's region: with --model both
// are refused before anything is sent, else right after detection.
const m::Model& connectedModel(Host& host, int index, const std::string* pcFile) {
    // An unknown name finds no table here and is then refused by connect().
    if (const m::Model* given = m::findModel(host.options().model); given != nullptr) {
        host.row(*given, index);
        if (pcFile != nullptr) checkFitsRegion(*given, index, *pcFile);
    }
    host.connect();
    const m::Model& model = host.model();
    host.row(model, index);
    if (pcFile != nullptr) checkFitsRegion(model, index, *pcFile);
    return model;
}

// A command on one device file: the model's row, a transfer object for it,
// and the link, which ends (unlink) with the command. `pcFile`: the PC file
// that the command downloads, checked before the link.
struct RowSession {
    // Members are built in the order they are declared, each from those before it, and destroyed
    // in reverse: the link ends before its transfer object goes. If one step throws, those already
    // built are undone.
    RowSession(Host& host, int index, bool exType, const std::string* pcFile = nullptr)
        : model(connectedModel(host, index, pcFile)),
          row(host.row(model, index)),
          obj(host.libs(), std::string(model.name), host.port(), host.options().baud, exType),
          link(host, obj) {}
    const m::Model& model;
    const m::FileRow& row;
    TransferObject obj;
    LinkScope link;
};

}  // namespace

void cmdWrite(Host& host, int index, const std::string& file) {
    requireInputFile(file);
    RowSession session(host, index, host.options().exType, &file);
    const m::FileRow& row = session.row;
    // The head it returns is not needed here; verifyRow() is the one that uses it.
    checkProgramPresent(host.libs().link(), session.model, index);
    host.report()["index"] = index;
    host.report()["file"] = file;
    host.report()["device_file"] = row.fileName();
    // Comes after linking and the checks, so an interrupt during those still prevents the write.
    host.checkpoint("the write");
    const TransferResult r = download(host, session.obj, row, index, file);
    host.report()["bytes"] = row.regionSize;
    // Recorded before the result is judged, so the report of a failed write has its time too.
    host.report()["seconds"] = r.seconds;
    if (!r.ok) throw Failure(writeFailure(host, row, r));
    host.say("wrote " + file + " to " + row.fileName() + " (" + std::to_string(row.regionSize) + " bytes)");
}

void cmdRead(Host& host, int index, const std::string& file) {
    RowSession session(host, index, false);
    const m::FileRow& row = session.row;
    host.report()["index"] = index;
    host.report()["file"] = file;
    host.report()["device_file"] = row.fileName();
    host.checkpoint("the read");
    const TransferResult r = upload(host, session.obj, row, index, file);
    host.report()["seconds"] = r.seconds;
    if (!r.ok) throw Failure("read failed: " + host.failureText());
    std::error_code ec;
    const auto size = fs::file_size(pcPath(file), ec);
    // A size that cannot be found counts as 0 and does not turn a finished read into a failure.
    host.report()["bytes"] = ec ? 0 : size;
    host.say("read " + row.fileName() + " into " + file + " (" + std::to_string(ec ? 0 : size) + " bytes)");
}

void cmdDelete(Host& host, int index) {
    RowSession session(host, index, false);
    const m::FileRow& row = session.row;
    host.report()["index"] = index;
    host.report()["device_file"] = row.fileName();
    // The last chance to stop: once ObDelete runs, nothing here brings the device file back.
    host.checkpoint("the delete");
    if (!host.libs().fx().ObDelete(session.obj.get(), index)) throw Failure("delete failed: " + host.failureText());
    host.say("deleted " + row.fileName());
}

namespace {

const m::Model& clockModel(Host& host) {
    // A given model without a clock is refused as a usage error before the port is touched. When
    // the model is only known after detection, the same finding is a Failure.
    if (const m::Model* given = m::findModel(host.options().model); given != nullptr && !given->hasClock)
        throw UsageError("the " + std::string(given->name) + " has no clock");
    host.connect();
    const m::Model& model = host.model();
    if (!model.hasClock) throw Failure("the " + std::string(model.name) + " on " + host.port() + " has no clock");
    return model;
}

}  // namespace

void cmdClockGet(Host& host) {
    const m::Model& model = clockModel(host);
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    LinkScope link(host, obj);
    uint32_t value = 0;
    // A throw from here on still unlinks, through the destructor of `link`.
    if (!host.libs().fx().ObGetRTC(obj.get(), &value)) throw Failure("clock get failed: " + host.failureText());
    host.report()["clock"] = value;
    host.say("clock: " + std::to_string(value) + " (" + utcText(value) + " as Unix time)");
}

void cmdClockSet(Host& host, uint32_t value) {
    const m::Model& model = clockModel(host);
    TransferObject obj(host.libs(), std::string(model.name), host.port(), host.options().baud, false);
    LinkScope link(host, obj);
    // Stands after linking, so an interrupt while the link is made leaves the clock as it was.
    host.checkpoint("the clock was set");
    if (!host.libs().fx().ObSetRTC(obj.get(), value)) throw Failure("clock set failed: " + host.failureText());
    host.report()["clock"] = value;
    host.say("clock set to " + std::to_string(value) + " (" + utcText(value) + " as Unix time)");
}

void cmdVerify(Host& host, int index, const std::string& file) {
    requireInputFile(file);
    RowSession session(host, index, host.options().exType, &file);
    const m::FileRow& row = session.row;
    host.report()["index"] = index;
    host.report()["file"] = file;
    host.report()["device_file"] = row.fileName();
    // This writes the file to the device before comparing, so what the row held before is
    // replaced.
    const auto diff = verifyRow(host, session.obj, session.model, index, file, scratchPath());
    // Set before the throw below, so a mismatch is in the report along with its offset.
    host.report()["match"] = !diff.has_value();
    if (diff) {
        host.report()["first_difference"] = *diff;
        throw Failure("verify failed: " + row.fileName() + " differs from what was written at offset " +
                      std::to_string(*diff));
    }
    host.say("verified " + row.fileName() + ": the device holds exactly what " + file + " should give (" +
             std::to_string(row.regionSize) + " bytes)");
}

// ---- Demo ----------------------------------------------------------------------------

namespace {

// A program file for the Q580 of the demo: a head in the device's format
// and a body of pseudo-random bytes.
std::vector<uint8_t> demoProgram(size_t size) {
    // `size` must be at least 64, because the whole head is copied in.
    std::vector<uint8_t> file(size, 0);
    const uint8_t head[64] = {0x55, 0xAA, 'V', 'e', 'l', 'm', 'o', 'r', 'Q', '5', '8', '0'};
    std::copy(std::begin(head), std::end(head), file.begin());
    std::fill(file.begin() + 12, file.begin() + 39, uint8_t{' '});
    file[40] = 0x80;
    file[44] = 1;
    file[46] = 1;
    file[48] = 0x15;
    file[50] = 0x01;
    // A xorshift generator with a fixed start, so each run makes the same file. The start must not
    // be 0, which would give zeros forever.
    uint32_t x = 0x12345678;
    for (size_t i = 64; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        file[i] = static_cast<uint8_t>(x);
    }
    return file;
}

}  // namespace

void cmdDemo(Host& host) {
    // The demo always runs against the built-in devices, and its step lines
    // say how each transfer went.
    host.setFinalLines(false);
    nlohmann::json steps = nlohmann::json::array();
    auto step = [&](const std::string& what, const std::string& result) {
        steps.push_back({{"step", what}, {"result", result}});
        // Pads to a column of 34: "detect" gets 28 spaces, and a text of 34 characters or more
        // gets one.
        host.say("  " + what + std::string(what.size() < 34 ? 34 - what.size() : 1, ' ') + result);
    };
    host.say("scanlink demo: the host and both libraries against the built-in Q580 and K410 emulators");
    // Starts the built-in device only if the options ask for it, and the check below accepts only
    // a Q580.
    host.connect();
    host.say("Q580 emulator on " + host.port());

    const fs::path work = makeOwnFolder("scanlink-demo-");
    struct Cleanup {
        fs::path dir;
        // Runs after `dir` is set, as members are initialised in order; the slot is given back
        // once the folder is gone.
        int slot = stop::keepTemporary(dir, true);
        ~Cleanup() {
            // Errors are dropped: an exception from a destructor during a failing step would end
            // the program.
            std::error_code ec;
            fs::remove_all(dir, ec);
            stop::forgetTemporary(slot);
        }
    } cleanup{work};

    const std::string found = host.detect();
    if (found != "Q580") throw Failure("detection gave '" + found + "' instead of Q580");
    step("detect", found);

    {
        std::string error;
        auto k410 = startEmbeddedDevice("K410", {}, error);
        if (!k410) throw Failure(error);
        // Uses the libraries already loaded, on the second port. The probe is destroyed before the
        // emulator that it talks to.
        TransferObject probe(host.libs(), "Q580", k410->port(), host.options().baud, false);
        const std::string kFound = host.libs().takeText(host.libs().fx().OnAskType(probe.get()));
        if (kFound != "K410") throw Failure("detection of the K410 emulator gave '" + kFound + "'");
        step("detect (second emulator)", kFound);
    }

    const m::Model& model = *m::findModel("Q580");
    const fs::path program = work / "program.bin";
    const fs::path table = work / "table.dat";
    writeFile(program, demoProgram(96 * 1024 + 100));
    // The table is 64 zero bytes, as many as demoProgram's head has, and 1500 of text: 1564 in
    // all.
    std::vector<uint8_t> tableBytes(64, 0);
    for (int i = 0; i < 1500; ++i) tableBytes.push_back(static_cast<uint8_t>("0123456789ABCDEF\n"[i % 17]));
    writeFile(table, tableBytes);

    // One transfer object and one link serve all the steps that follow; both end before the
    // cleanup removes the folder.
    TransferObject obj(host.libs(), "Q580", host.port(), host.options().baud, false);
    LinkScope link(host, obj);
    step("link", "linked with the Q580 link code");

    auto writeStep = [&](int index, const fs::path& file) {
        const m::FileRow& row = model.files[static_cast<size_t>(index)];
        checkFitsRegion(model, index, file.string());
        checkProgramPresent(host.libs().link(), model, index);
        host.checkpoint("writing " + row.fileName());
        const TransferResult r = download(host, obj, row, index, file.string());
        if (!r.ok) throw Failure(writeFailure(host, row, r));
        char text[96];
        std::snprintf(text, sizeof text, "%u bytes in %.2f s", row.regionSize, r.seconds);
        step("write " + file.filename().string() + " -> " + row.fileName(), text);
    };
    // The program goes first, because the head of the data file is built from the program head
    // that the device holds.
    writeStep(0, program);
    writeStep(1, table);

    const m::FileRow& dataRow = model.files[1];
    const fs::path back = work / "table-back.dat";
    host.checkpoint("reading " + dataRow.fileName());
    if (!upload(host, obj, dataRow, 1, back.string()).ok)
        throw Failure("read " + dataRow.fileName() + " failed: " + host.failureText());
    step("read " + dataRow.fileName() + " -> " + back.filename().string(),
         std::to_string(fs::file_size(back)) + " bytes");

    // verifyRow() writes each file a second time and removes its scratch file, so both rounds can
    // use the same name.
    for (int index : {0, 1}) {
        const m::FileRow& row = model.files[static_cast<size_t>(index)];
        const fs::path& file = index == 0 ? program : table;
        const auto diff = verifyRow(host, obj, model, index, file.string(), work / "verify.bin");
        if (diff) throw Failure("verify " + row.fileName() + " failed at offset " + std::to_string(*diff));
        step("verify " + row.fileName(), "device image matches, byte for byte");
    }

    host.checkpoint("the clock was set");
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (!host.libs().fx().ObSetRTC(obj.get(), now)) throw Failure("clock set failed: " + host.failureText());
    // The value read back is shown for the user and not compared with `now`.
    uint32_t clock = 0;
    if (!host.libs().fx().ObGetRTC(obj.get(), &clock)) throw Failure("clock get failed: " + host.failureText());
    step("clock set now, get", std::to_string(clock) + " (" + utcText(clock) + ")");

    // Reached only when no step threw, so the report of a failed demo has no "steps".
    host.report()["steps"] = steps;
    host.say("demo finished: every step succeeded");
}

}  // namespace scanlink
