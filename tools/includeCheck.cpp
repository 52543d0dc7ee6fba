// tessra-include-check: refuses the includes that cross the layers of the source tree.
//
//   tessra-include-check --root DIR [--tests FOLDER]... [--test-access FOLDER=BASE]...
//                        [--test-only FOLDER]... [--skip DIR]... [--stamp FILE]
//
// Every C and C++ file under DIR (hidden folders and build folders, those with a
// CMakeCache.txt, left out) is read for its #include lines. An include is refused when
//   - its name has a ".." part or starts with "/": it climbs out of the folders the build puts
//     on the include path;
//   - it names a private header of another part. A part is a folder with a CMakeLists.txt; a
//     header belongs to the nearest such folder above it. A public header is one named from
//     an include/ folder ("platform/win.hpp" is .../include/platform/win.hpp); every other
//     header is private to its part, and only that part and the parts inside it may include it
//     (platform/internal/ belongs to platform/, so every part of the platform sees it). A
//     public header includes public headers only.
//   - Files under a --tests FOLDER (tests, benchmarks) may also include the private headers
//     under a FOLDER that a test-support target exposes (--test-access FOLDER=BASE), named
//     from BASE, the folder that target puts on the include path.
//   - it names a header under a --test-only FOLDER (a test API, never installed) from outside
//     the tests, the benchmarks and that header's own part.
// Each refused include is reported as FILE:LINE: with the reason; the exit code is then 1.
// With no refusal the stamp file, if named, is written and the exit code is 0.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct testAccess {
    std::string folder; // the exposed folder, relative to the root
    std::string base;   // the folder on the include path, relative to the root
};

struct options {
    fs::path root;
    std::vector<std::string> testFolders;
    std::vector<testAccess> access;
    std::vector<std::string> testOnly;
    std::vector<fs::path> skip;
    std::string stamp;
};

bool isSource(const fs::path& p) {
    static const std::set<std::string> ext = {".cpp", ".hpp", ".c",   ".h",  ".cc",
                                              ".hh",  ".cxx", ".hxx", ".inc"};
    return ext.count(p.extension().string()) != 0;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether folder a is folder b or holds it ("" is the root).
bool isWithin(const std::string& b, const std::string& a) {
    return a.empty() || a == b || startsWith(b, a + "/");
}

std::string parentOf(const std::string& rel) {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string join(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

class tree {
public:
    explicit tree(const options& o) : opt(o) {}

    bool scan() {
        std::error_code ec;
        if (!fs::is_directory(opt.root, ec)) {
            std::fprintf(stderr, "tessra-include-check: %s is no folder\n", opt.root.c_str());
            return false;
        }
        walk(opt.root, "");
        return true;
    }

    // Checks every file; returns the number of refused includes.
    int check() const {
        int iRefused = 0;
        for (const auto& rel : files)
            iRefused += checkFile(rel);
        return iRefused;
    }

    size_t fileCount() const { return files.size(); }

private:
    const options& opt;
    std::set<std::string> files; // relative paths of the sources and headers
    std::set<std::string> parts; // folders with a CMakeLists.txt, "" for the root

    bool skipped(const fs::path& dir) const {
        std::error_code ec;
        if (dir.filename().string().starts_with("."))
            return true;
        if (fs::exists(dir / "CMakeCache.txt", ec))
            return true;
        for (const auto& s : opt.skip)
            if (fs::equivalent(dir, s, ec))
                return true;
        return false;
    }

    void walk(const fs::path& dir, const std::string& rel) {
        std::error_code ec;
        if (fs::exists(dir / "CMakeLists.txt", ec))
            parts.insert(rel);
        std::vector<fs::directory_entry> entries;
        for (const auto& e : fs::directory_iterator(dir, ec))
            entries.push_back(e);
        for (const auto& e : entries) {
            std::string name = e.path().filename().string();
            if (e.is_directory(ec)) {
                if (!skipped(e.path()))
                    walk(e.path(), join(rel, name));
            } else if (isSource(e.path())) {
                files.insert(join(rel, name));
            }
        }
    }

    std::string partOf(const std::string& rel) const {
        std::string folder = parentOf(rel);
        while (!folder.empty() && !parts.count(folder))
            folder = parentOf(folder);
        return folder;
    }

    static bool isPublic(const std::string& rel) {
        return startsWith(rel, "include/") || rel.find("/include/") != std::string::npos;
    }

    bool isTestFile(const std::string& rel) const {
        for (const auto& t : opt.testFolders)
            if (isWithin(rel, t))
                return true;
        return false;
    }

    // The files an include of name could mean: the one beside the includer for a quoted name
    // (the compiler looks there first), otherwise every file whose path ends in the name.
    std::vector<std::string> candidates(const std::string& includer, const std::string& name,
                                        bool bQuoted) const {
        if (bQuoted) {
            std::string beside = join(parentOf(includer), name);
            if (files.count(beside))
                return {beside};
        }
        std::vector<std::string> found;
        for (const auto& f : files)
            if (f == name || endsWith(f, "/" + name))
                found.push_back(f);
        return found;
    }

    bool allowed(const std::string& includer, const std::string& name,
                 const std::string& header) const {
        // A test API: for tests and its own part only.
        for (const auto& t : opt.testOnly)
            if (isWithin(header, t) && !isTestFile(includer) &&
                !isWithin(partOf(includer), partOf(header)))
                return false;
        // A public header, named from its include/ folder.
        if (header == "include/" + name || endsWith(header, "/include/" + name))
            return true;
        // A public header includes public headers only: it is installed without the rest.
        if (isPublic(includer))
            return false;
        // Its own part's, or a part's it lies inside.
        if (isWithin(partOf(includer), partOf(header)))
            return true;
        // A test's, through a test-support target.
        if (isTestFile(includer))
            for (const auto& a : opt.access)
                if (isWithin(header, a.folder) && join(a.base, name) == header)
                    return true;
        return false;
    }

    int checkFile(const std::string& rel) const {
        std::ifstream in(opt.root / rel);
        std::string line;
        int iLine = 0, iRefused = 0;
        while (std::getline(in, line)) {
            ++iLine;
            std::string name;
            bool bQuoted = false;
            if (!parseInclude(line, name, bQuoted))
                continue;
            std::string why = refusal(rel, name, bQuoted);
            if (!why.empty()) {
                std::fprintf(stderr, "%s:%d: error: #include %c%s%c %s\n", (opt.root / rel).c_str(),
                             iLine, bQuoted ? '"' : '<', name.c_str(), bQuoted ? '"' : '>',
                             why.c_str());
                ++iRefused;
            }
        }
        return iRefused;
    }

    std::string refusal(const std::string& rel, const std::string& name, bool bQuoted) const {
        if (startsWith(name, "/"))
            return "names an absolute path: name the header from a folder on the include path";
        for (size_t start = 0; start <= name.size();) {
            size_t end = name.find('/', start);
            if (end == std::string::npos)
                end = name.size();
            if (name.compare(start, end - start, "..") == 0)
                return "climbs out of a folder with \"..\": name the header from a folder on the "
                       "include path (a test-support target for a test)";
            start = end + 1;
        }
        std::vector<std::string> found = candidates(rel, name, bQuoted);
        if (found.empty())
            return ""; // not ours: the system's or a package's header
        for (const auto& f : found)
            if (allowed(rel, name, f))
                return "";
        std::string part = partOf(found.front());
        for (const auto& t : opt.testOnly)
            if (isWithin(found.front(), t))
                return "names " + found.front() +
                       ", a test API, which only tests, benchmarks and " + partOf(found.front()) +
                       "/ may include";
        if (isPublic(rel))
            return "names " + found.front() + ", a private header, from a public one";
        return "names " + found.front() + ", a private header of " +
               (part.empty() ? "the root" : part + "/") + ", which only that part may include" +
               (isTestFile(rel) ? " (a test: through a test-support target that exposes it)" : "");
    }

    // Reads "#include <name>" or "#include \"name\"" (spaces allowed around the '#').
    static bool parseInclude(const std::string& line, std::string& name, bool& bQuoted) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] != '#')
            return false;
        i = line.find_first_not_of(" \t", i + 1);
        if (i == std::string::npos || line.compare(i, 7, "include") != 0)
            return false;
        i = line.find_first_not_of(" \t", i + 7);
        if (i == std::string::npos || (line[i] != '"' && line[i] != '<'))
            return false;
        bQuoted = line[i] == '"';
        size_t end = line.find(bQuoted ? '"' : '>', i + 1);
        if (end == std::string::npos)
            return false;
        name = line.substr(i + 1, end - i - 1);
        return true;
    }
};

bool parseArgs(int argc, char** argv, options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tessra-include-check: %s needs a value\n", arg.c_str());
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--root") {
            o.root = value;
        } else if (arg == "--tests") {
            o.testFolders.push_back(value);
        } else if (arg == "--test-access") {
            auto eq = value.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "tessra-include-check: --test-access takes FOLDER=BASE\n");
                return false;
            }
            o.access.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else if (arg == "--test-only") {
            o.testOnly.push_back(value);
        } else if (arg == "--skip") {
            o.skip.emplace_back(value);
        } else if (arg == "--stamp") {
            o.stamp = value;
        } else {
            std::fprintf(stderr, "tessra-include-check: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (o.root.empty()) {
        std::fprintf(stderr, "tessra-include-check: --root DIR is needed\n");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    options o;
    if (!parseArgs(argc, argv, o))
        return 2;
    tree t(o);
    if (!t.scan())
        return 2;
    int iRefused = t.check();
    if (iRefused) {
        std::fprintf(stderr, "tessra-include-check: %d include%s refused in %zu files under %s\n",
                     iRefused, iRefused == 1 ? "" : "s", t.fileCount(), o.root.c_str());
        return 1;
    }
    if (!o.stamp.empty()) {
        std::ofstream stamp(o.stamp);
        stamp << t.fileCount() << " files checked\n";
        if (!stamp) {
            std::fprintf(stderr, "tessra-include-check: cannot write %s\n", o.stamp.c_str());
            return 2;
        }
    }
    return 0;
}
