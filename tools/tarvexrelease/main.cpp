// tarvexrelease: the publisher's side of signed updates. It makes the
// publisher's Ed25519 key pair and, from the three program files of a
// release, the folder to put on the update site: the programs, the version
// file ver.txt and the signature of each.
#include <fcntl.h>
#include <unistd.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include "update/update.h"
#include "platform/file_helpers.h"
#include "platform/signature.h"
#include "platform/version.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: tarvexrelease COMMAND ARGS\n"
    "Signs Tarvex releases for the collector's self-update.\n"
    "\n"
    "Commands:\n"
    "  keygen PRIVATE_KEY\n"
    "      make a new Ed25519 key pair: write the private key to PRIVATE_KEY (PEM, mode 0600;\n"
    "      an existing file is never replaced) and print the public key, the value for\n"
    "      'tarvexctl set UpdatePublicKey KEY' on every installation\n"
    "  public-key PRIVATE_KEY\n"
    "      print the public key of PRIVATE_KEY\n"
    "  site PRIVATE_KEY SERVICE SETTINGS AGENT SITE_DIR\n"
    "      write the update site folder SITE_DIR for the three program files given: the\n"
    "      programs under their site names, ver.txt with their stamped versions and MD5\n"
    "      digests, and the signature <file>.sig of ver.txt and of each program\n"
    "  --help\n"
    "      print this text\n"
    "PRIVATE_KEY may be any Ed25519 private key in PEM (openssl genpkey -algorithm ed25519),\n"
    "encrypted ones too: its pass phrase is asked for.\n";

// main prints the message after "tarvexrelease: " and exits with 1, as for any other
// std::exception.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The reason OpenSSL gives for the last failure, for messages.
std::string OpenSslReason() {
  // ERR_get_error returns the oldest queued error; the rest of the queue is cleared so that a
  // later message does not report stale entries.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

PkeyPtr ReadPrivateKey(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) throw ToolError("Cannot open the private key " + path + ": " + OpenSslReason());
  // Without a callback, OpenSSL's default prompt asks for the pass phrase when the PEM is
  // encrypted.
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw ToolError("Cannot read a private key in PEM from " + path + ": " + OpenSslReason());
  // Sign and PublicKeyText rely on the key being Ed25519: a one-shot signature with no digest, and
  // 32 raw public bytes.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw ToolError(path + " holds no Ed25519 private key; make one with 'tarvexrelease keygen'");
  return key;
}

// Base64 of the 32 raw public key bytes: the form UpdatePublicKey takes.
std::string PublicKeyText(EVP_PKEY* key) {
  std::array<unsigned char, tarvex::kEd25519PublicKeySize> raw{};
  size_t length = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size())
    throw ToolError("Cannot take the public key: " + OpenSslReason());
  // 32 bytes make 11 three-byte groups, so 44 characters plus the NUL that EVP_EncodeBlock writes.
  // n is the length without the NUL.
  std::array<unsigned char, 4 * ((tarvex::kEd25519PublicKeySize + 2) / 3) + 1> text{};
  const int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n));
}

// The 64 raw bytes of the Ed25519 signature of `data`.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  // Ed25519 needs a NULL digest and a single EVP_DigestSign call; there is no update step.
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(tarvex::kEd25519SignatureSize, '\0');
  size_t length = signature.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      length != signature.size())
    throw ToolError("Cannot sign: " + OpenSslReason());
  return signature;
}

int KeyGen(const std::string& path) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) throw ToolError("Cannot make a key pair: " + OpenSslReason());
  // Created for the owner alone, and never over an existing key: losing the
  // publisher's key locks every installation out of updates.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    throw ToolError("Cannot create " + path + ": " + std::error_code(errno, std::generic_category()).message() +
                    (errno == EEXIST ? " (an existing key is never replaced)" : ""));
  // With BIO_CLOSE the BIO owns fd and closes it, so fd is closed by hand only when the BIO could
  // not be made.
  BioPtr bio(BIO_new_fd(fd, BIO_CLOSE), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      BIO_flush(bio.get()) != 1) {
    if (!bio) ::close(fd);
    const std::string reason = OpenSslReason();
    // The partial file is removed because O_EXCL would otherwise make every later keygen at this
    // path fail.
    fs::remove(path);
    throw ToolError("Cannot write the private key to " + path + ": " + reason);
  }
  // The public key is printed only after the private key is safely on disk.
  std::cout << PublicKeyText(key.get()) << "\n";
  return 0;
}

int PublicKey(const std::string& path) {
  std::cout << PublicKeyText(ReadPrivateKey(path).get()) << "\n";
  return 0;
}

struct SiteFile {
  std::string name;  // on the site
  std::string data;
};

int WriteSite(const std::string& keyPath, const std::array<std::string, 3>& programs, const std::string& siteDir) {
  PkeyPtr key = ReadPrivateKey(keyPath);
  const std::string publicKey = PublicKeyText(key.get());
  // The verifier is built from the same Base64 text that installations are given, so an encoding
  // mistake would show up here.
  const tarvex::Ed25519PublicKey verifier = tarvex::Ed25519PublicKey::FromBase64(publicKey);
  const std::array<std::string_view, 3> siteNames = {tarvex::kServiceProgramFile, tarvex::kSettingsProgramFile,
                                                     tarvex::kAgentProgramFile};

  // ver.txt: "version=digest" per program, in the order service, settings
  // application, agent, divided by "#".
  std::vector<SiteFile> files;
  std::string versionFile;
  for (size_t i = 0; i < programs.size(); ++i) {
    SiteFile program{std::string(siteNames[i]), tarvex::ReadWholeFile(programs[i])};
    const std::string version = tarvex::VersionString(tarvex::ReadFileVersion(programs[i]));
    const std::string digest = tarvex::Md5Hex(program.data);
    // With three programs, ver.txt reads "v1=d1#v2=d2#v3=d3" followed by a newline.
    versionFile += (i > 0 ? "#" : "") + version + "=" + digest;
    std::cout << program.name << " " << version << " " << digest << "  (" << programs[i] << ")\n";
    files.push_back(std::move(program));
  }
  versionFile += "\n";
  files.push_back({std::string(tarvex::kVersionFile), versionFile});

  // The loop below appends .sig entries to files, so the count is taken first; otherwise the
  // signatures themselves would be signed.
  const size_t unsignedCount = files.size();
  for (size_t i = 0; i < unsignedCount; ++i) {
    std::string signature = Sign(key.get(), files[i].data);
    // What the collector will check, checked here first.
    if (!verifier.Verifies(files[i].data, signature))
      throw ToolError("The signature of " + files[i].name + " does not verify with the key's own public key");
    files.push_back({files[i].name + std::string(tarvex::kSignatureSuffix), std::move(signature)});
  }

  // Nothing is written until every signature has verified, so a failure leaves SITE_DIR untouched.
  fs::create_directories(siteDir);
  for (const SiteFile& f : files) tarvex::WriteFileDurably((fs::path(siteDir) / f.name).string(), f.data);
  std::cout << "Wrote " << files.size() << " files to " << siteDir << ", signed for the public key " << publicKey
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes: 0 on success, 2 for an unknown command or wrong argument count, 1 for any failure
  // while working.
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (args.size() == 2 && args[0] == "keygen") return KeyGen(args[1]);
    if (args.size() == 2 && args[0] == "public-key") return PublicKey(args[1]);
    if (args.size() == 6 && args[0] == "site") return WriteSite(args[1], {args[2], args[3], args[4]}, args[5]);
    std::cerr << "tarvexrelease: wrong command or arguments (try --help)\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tarvexrelease: " << e.what() << "\n";
    return 1;
  }
}
