/*
 * Runs a Node SMTP server for a test and reads back the letters it stored. Start makes a temporary
 * folder, creates the CA in it and launches the server, which leaves each letter there as an .eml
 * file with a .json envelope beside it. Letters reads that folder afresh at each call, and the
 * destructor stops the process and deletes the folder.
 */
#include "tests/support/smtp_test_server/smtp_test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmoor::test {
namespace {

std::string Source(const std::string& relative) { return std::string(QUILLMOOR_SOURCE_DIR) + "/" + relative; }

}  // namespace

std::unique_ptr<SmtpTestServer> SmtpTestServer::Start(const std::vector<std::string>& options, std::string* why) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir_template[] = "/tmp/quillmoor-smtp-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) {
    *why = std::string("mkdtemp: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string dir = dir_template;
  const std::string user = "quillmoor@mail.example", password = "sink-pass-7";
  // The paths reach bash as $1 and $2 (make_ca is $0), not as script text, so spaces or quotes in
  // them need no escaping.
  if (!RunCommand({"bash", "-c", "source \"$1\" && qm_make_ca \"$2\"", "make_ca", Source("scripts/lib/services.sh"),
                   dir + "/ca"})) {
    *why = "could not make the local CA";
    // No SmtpTestServer owns the folder yet, so each failure from here on must remove it by hand.
    std::filesystem::remove_all(dir);
    return nullptr;
  }
  std::vector<std::string> argv = {"node",
                                   "--no-warnings",
                                   Source("scripts/services/smtp_sink.mjs"),
                                   "--host",
                                   "127.0.0.1",
                                   "--port",
                                   "0",
                                   "--user",
                                   user,
                                   "--dir",
                                   dir + "/letters",
                                   "--cert",
                                   dir + "/ca/server.pem",
                                   "--key",
                                   dir + "/ca/server.key"};
  argv.insert(argv.end(), options.begin(), options.end());
  pid_t pid = -1;
  const int port = StartListeningService(argv, {{"SMTP_SINK_PASSWORD", password}}, "SMTP test server", &pid, why);
  if (port < 0) {
    std::filesystem::remove_all(dir);
    return nullptr;
  }
  return std::unique_ptr<SmtpTestServer>(new SmtpTestServer(pid, port, dir, user, password));
}

SmtpTestServer::~SmtpTestServer() {
  // The server is stopped first so that it can't write into the folder while it is being removed.
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  StopGroup(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<nlohmann::json> SmtpTestServer::Letters() const {
  std::vector<std::pair<int, std::string>> files;
  std::error_code ec;
  // If the folder can't be opened, ec takes the error and the loop sees no files, which gives an
  // empty list.
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/letters", ec)) {
    if (e.path().extension() == ".eml") files.emplace_back(std::stoi(e.path().stem().string()), e.path().string());
  }
  // Sorts by the number in the file name: 2.eml comes before 10.eml, which sorting as text would
  // reverse.
  std::sort(files.begin(), files.end());
  if (files.empty()) return {};
  std::vector<std::string> argv = {"node", "--no-warnings", Source("tests/integration/harness/read_mail.mjs")};
  for (const auto& [n, path] : files) argv.push_back(path);
  const nlohmann::json parsed =
      nlohmann::json::parse(RunCommand(argv).value_or(""), nullptr, /*allow_exceptions=*/false);
  std::vector<nlohmann::json> out;
  // A failed run or bad JSON parses to a discarded value, which is not an array. The sizes must
  // agree because parsed[i] is paired with files[i] below.
  if (!parsed.is_array() || parsed.size() != files.size()) {
    ADD_FAILURE() << "read_mail.mjs gave no letters";
    return out;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    nlohmann::json letter = parsed[i];
    std::string envelope_path = files[i].second;
    // Swaps the four characters of .eml, so 3.eml leads to 3.json.
    envelope_path.replace(envelope_path.size() - 4, 4, ".json");
    std::ifstream f(envelope_path);
    std::stringstream ss;
    ss << f.rdbuf();
    letter["envelope"] = nlohmann::json::parse(ss.str(), nullptr, false);
    out.push_back(std::move(letter));
  }
  return out;
}

}  // namespace quillmoor::test
