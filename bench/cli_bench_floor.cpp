// The floor of cli_bench: a program that links what a command line of this kind cannot do
// without (the C++ runtime, libcurl, OpenSSL and SQLite), touches each so that none is dropped at
// link time, and returns.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <string>

int main(int argc, char**) {
  // Never true: the calls only keep the libraries linked and loaded.
  if (argc > 99) {
    std::string s = curl_version();
    s += OpenSSL_version(OPENSSL_VERSION);
    s += sqlite3_libversion();
    return static_cast<int>(s.size());
  }
  return 0;
}
