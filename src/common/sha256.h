#pragma once
// SHA-256 over data that arrives in pieces, and lower-case hexadecimal text.
#include <memory>
#include <string>
#include <string_view>

namespace vantorix {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. Ends the
  // computation: call once.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace vantorix
