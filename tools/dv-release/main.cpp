// dv-release: the maker's tool for signed releases. See README.md beside this file.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "release_tool.h"

namespace {

// Shown with exit status 2 when the command is missing or not one of the four. The option names
// here, in each command's onlyKnown list and in main's switch list are kept by hand, so a new
// option has to be added in each place that concerns it.
constexpr const char* kUsage = R"(usage:
  dv-release keygen  [--out DIR] [--force]
  dv-release publish --key FILE --repo DIR --from DIR --channel NAME --version V
                     [--product P] [--studio S] [--build N] [--published-at T] [--launch-exe PATH]
                     [--launch-arg A]... [--notes TEXT] [--min-launcher-version V]
                     [--preserve GLOB]... [--advertise-launcher] [--key-id ID] [--files-url URL]
                     [--patch-from DIR]... [--patch-releases N] [--no-block-maps] [--block-size BYTES]
  dv-release launcher --key FILE --repo DIR --exe FILE --version V [--notes TEXT] [--key-id ID]
  dv-release verify  --pub FILE|BASE64 --envelope FILE
)";

// "--name value", "--name=value" and bare switches; repeated options keep every value.
class Arguments {
 public:
  // Starts at argv[2], because argv[1] is the command. Stops at the first argument it can't place,
  // after printing why; whether a name makes sense for the command is left to onlyKnown.
  bool parse(int argc, char** argv, const std::vector<std::string>& switches) {
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      if (!arg.starts_with("--")) return error("unexpected argument " + arg);
      arg.erase(0, 2);
      std::string value;
      // Cuts at the first "=", so a value may hold more of them: "--launch-arg=mode=2" gives the
      // name "launch-arg" and the value "mode=2".
      if (auto eq = arg.find('='); eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
      } else if (std::find(switches.begin(), switches.end(), arg) != switches.end()) {
        // A placeholder, since has() looks only at whether the name is present.
        value = "true";
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, so "--launch-arg --windowed" passes
        // "--windowed" on as the value.
        value = argv[++i];
      } else {
        return error("--" + arg + " needs a value");
      }
      values_[arg].push_back(value);
    }
    return true;
  }
  std::string get(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    // The last of repeated options wins. An entry is created only together with its first value,
    // so back() has something to return.
    return it == values_.end() ? fallback : it->second.back();
  }
  // Keeps the order of the command line, which matters for launch arguments; an option that was
  // not given yields an empty list.
  std::vector<std::string> all(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }
  bool has(const std::string& name) const { return values_.contains(name); }
  // Options the command does not know are mistakes, not something to ignore.
  bool onlyKnown(const std::vector<std::string>& known) const {
    // Walks the parsed names in map order, so with several unknown options the alphabetically
    // first is the one reported.
    for (const auto& [name, unused] : values_)
      if (std::find(known.begin(), known.end(), name) == known.end()) return error("unknown option --" + name);
    return true;
  }

 private:
  // Returns false so that parse and onlyKnown can print and give up in a single return statement.
  static bool error(const std::string& message) {
    fmt::print(stderr, "dv-release: {}\n", message);
    return false;
  }
  std::map<std::string, std::vector<std::string>> values_;
};

// Status 1 means the work itself failed; a command line that can't be used ends with 2, so scripts
// can tell the two apart.
int failWith(const dv::Error& error) {
  fmt::print(stderr, "dv-release: {}\n", error.message());
  return 1;
}

int runKeygen(const Arguments& args) {
  if (!args.onlyKnown({"out", "force"})) return 2;
  // The default folder is relative to the working directory. Without --force an existing private
  // key makes keygen fail.
  auto publicKey = dv::release::keygen({.outDir = args.get("out", ".dvkeys"), .force = args.has("force")});
  if (!publicKey) return failWith(publicKey.error());
  fmt::print("{}\n", *publicKey);
  return 0;
}

int runPublish(const Arguments& args) {
  if (!args.onlyKnown({"key",
                       "key-id",
                       "repo",
                       "from",
                       "product",
                       "studio",
                       "channel",
                       "version",
                       "build",
                       "published-at",
                       "launch-exe",
                       "launch-arg",
                       "notes",
                       "min-launcher-version",
                       "preserve",
                       "advertise-launcher",
                       "files-url",
                       "patch-from",
                       "patch-releases",
                       "no-block-maps",
                       "block-size"}))
    return 2;
  // Options that were not given arrive as empty strings. Apart from the numbers and --from, which
  // are checked here, publish decides which of them it requires.
  dv::release::PublishOptions options;
  options.keyFile = args.get("key");
  options.keyId = args.get("key-id");
  options.repo = args.get("repo");
  options.folder = args.get("from");
  options.preservePatterns = args.all("preserve");
  options.advertiseLauncher = args.has("advertise-launcher");
  // Trailing slashes are cut off below because publish appends "/" and a digest: "/cdn//" becomes
  // "/cdn". An empty value makes publish use "/files".
  options.filesURL = args.get("files-url");
  options.patchFromFolders = args.all("patch-from");
  while (options.filesURL.ends_with('/')) options.filesURL.pop_back();
  auto& manifest = options.manifest;
  manifest.Product = args.get("product");
  manifest.Studio = args.get("studio");
  manifest.Channel = args.get("channel");
  manifest.Version = args.get("version");
  manifest.PublishedAt = args.get("published-at");
  manifest.LaunchExe = args.get("launch-exe");
  manifest.LaunchArgs = args.all("launch-arg");
  manifest.Notes = args.get("notes");
  manifest.MinLauncherVersion = args.get("min-launcher-version");
  const std::string build = args.get("build", "0");
  // from_chars stops at the first character it can't use, so the end is compared too: "12a" parses
  // as 12 but stops before the "a" and is refused. Empty text, a leading space and a leading "+"
  // are refused as well.
  auto [end, error] = std::from_chars(build.data(), build.data() + build.size(), manifest.Build);
  if (error != std::errc() || end != build.data() + build.size()) {
    fmt::print(stderr, "dv-release: --build must be an integer, not {}\n", build);
    return 2;
  }
  // 0 is accepted and turns off patches from the repository's own releases; folders given with
  // --patch-from are still used.
  const std::string patchReleases = args.get("patch-releases", "3");
  auto [patchEnd, patchError] =
      std::from_chars(patchReleases.data(), patchReleases.data() + patchReleases.size(), options.patchReleases);
  if (patchError != std::errc() || patchEnd != patchReleases.data() + patchReleases.size() ||
      options.patchReleases < 0) {
    fmt::print(stderr, "dv-release: --patch-releases must be a count, not {}\n", patchReleases);
    return 2;
  }
  options.blockMaps = !args.has("no-block-maps");
  // The default is the options struct's own value, turned into text and parsed back, so it is
  // defined in one place. The allowed range is checked in publish, and only when block maps are
  // on.
  const std::string blockSize = args.get("block-size", std::to_string(options.blockSize));
  auto [blockEnd, blockError] =
      std::from_chars(blockSize.data(), blockSize.data() + blockSize.size(), options.blockSize);
  if (blockError != std::errc() || blockEnd != blockSize.data() + blockSize.size()) {
    fmt::print(stderr, "dv-release: --block-size must be a number of bytes, not {}\n", blockSize);
    return 2;
  }
  if (options.folder.empty()) {
    fmt::print(stderr, "dv-release: --from is required\n");
    return 2;
  }
  auto result = dv::release::publish(options);
  if (!result) return failWith(result.error());
  // Reached only after a successful publish. A patchSize of 0 marks a patch that was given up,
  // which can't be confused with a real one because a zstd frame is never empty.
  for (const auto& patch : result->patchReports) {
    if (patch.patchSize == 0)
      fmt::print("patch of {} from {}: larger than half the file, left out ({:.1f} s)\n", patch.path, patch.from,
                 patch.seconds);
    else
      fmt::print("patch of {} from {}: {} bytes, {:.2f} % of the file, level {} ({:.1f} s)\n", patch.path, patch.from,
                 patch.patchSize, 100.0 * double(patch.patchSize) / double(std::max<int64_t>(patch.fileSize, 1)),
                 patch.level, patch.seconds);
  }
  // "new in the repository" counts release files, patches and block maps that were not yet stored
  // under their digest, so publishing the same content twice reports 0 the second time.
  fmt::print(
      "{}: {} files, {} bytes, {} patches ({} bytes, {} larger than half their file left out), {} new in "
      "the repository\n",
      result->manifestPath, result->files, result->totalSize, result->patches, result->patchBytes,
      result->patchesDropped, result->filesCopied);
  if (result->blockMaps > 0) fmt::print("block maps: {} files, {} bytes\n", result->blockMaps, result->blockMapBytes);
  fmt::print("manifest: {} bytes of the {} a launcher reads{}\n", result->manifestSize, dv::updater::kManifestBodyLimit,
             result->patchesLeftOutForSize > 0
                 ? fmt::format(", {} patches of the oldest releases left out to fit", result->patchesLeftOutForSize)
                 : std::string());
  return 0;
}

int runLauncher(const Arguments& args) {
  if (!args.onlyKnown({"key", "key-id", "repo", "exe", "version", "notes"})) return 2;
  // Missing options are passed on as empty strings, and signLauncher refuses those it can't do
  // without.
  auto release = dv::release::signLauncher({.keyFile = args.get("key"),
                                            .keyId = args.get("key-id"),
                                            .repo = args.get("repo"),
                                            .executable = args.get("exe"),
                                            .version = args.get("version"),
                                            .notes = args.get("notes")});
  if (!release) return failWith(release.error());
  fmt::print("launcher {} ({} bytes) at {}\n", release->Version, release->Size, release->URL);
  return 0;
}

int runVerify(const Arguments& args) {
  if (!args.onlyKnown({"pub", "envelope"})) return 2;
  // Filled in by verifyEnvelope and printed only after it succeeds.
  size_t size = 0;
  auto record = dv::release::verifyEnvelope(args.get("envelope"), args.get("pub"), &size);
  if (!record) return failWith(record.error());
  fmt::print("{}\n", *record);
  // On the error stream, so the record alone stays on the output for whoever reads it as JSON.
  fmt::print(stderr, "dv-release: envelope {} bytes of the {} a launcher reads\n", size,
             dv::updater::kManifestBodyLimit);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const std::string command = argv[1];
  Arguments args;
  // The names listed here take no value; any other option without "=" consumes the argument after
  // it. A new switch left out of this list would swallow the next option.
  if (!args.parse(argc, argv, {"force", "advertise-launcher", "no-block-maps"})) return 2;
  if (command == "keygen") return runKeygen(args);
  if (command == "publish") return runPublish(args);
  if (command == "launcher") return runLauncher(args);
  if (command == "verify") return runVerify(args);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}
