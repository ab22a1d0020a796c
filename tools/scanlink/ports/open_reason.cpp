#include "ports/open_reason.hpp"

namespace scanlink {

std::string describeHolders(const std::vector<PortHolder>& holders) {
    std::string text;
    for (const PortHolder& h : holders) {
        if (!text.empty()) text += ", ";
        text += (h.program.empty() ? std::string("a process") : h.program) + " (pid " + std::to_string(h.pid) + ")";
    }
    return text;
}

std::string otherHoldersNote(const std::string& port) {
    std::vector<PortHolder> readers;
    std::vector<PortHolder> others;
    for (const PortHolder& h : portHolders(port)) (h.reads ? readers : others).push_back(h);
    std::string note;
    if (!readers.empty())
        note += "; " + describeHolders(readers) + (readers.size() == 1 ? " also has" : " also have") +
                " it open for reading and may take the scanner's replies";
    if (!others.empty())
        note += "; " + describeHolders(others) + (others.size() == 1 ? " also has" : " also have") + " it open";
    return note;
}

std::string heldFileNote(const std::filesystem::path& path) {
    const std::vector<PortHolder> holders = fileHolders(path);
    if (!holders.empty()) return "; " + path.string() + " is held by another program: " + describeHolders(holders);
    if (fileHeldByOther(path)) return "; " + path.string() + " is held by another program";
    return {};
}

}  // namespace scanlink
