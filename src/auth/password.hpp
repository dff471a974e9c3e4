// Passwords of the local accounts: the password rule, Argon2id hashing into PHC strings and
// the check of a password against a stored PHC string.
//
// Each hash or check costs one Argon2id computation (19 MiB, tens of milliseconds). The
// synchronous functions run it on the calling thread; coroutines use `PasswordHasher`, which
// runs the work on its own small set of threads so I/O threads never compute hashes and
// concurrent logins queue for memory instead of each taking 19 MiB at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvantis::auth {

inline constexpr std::size_t kMinPasswordChars = 8;

// Fails with "password must contain at least 8 characters" for fewer than 8 Unicode scalar
// values; nothing else is required of a password.
void validate_password(std::string_view password);

// Argon2id v19, m=19456 KiB, t=2, p=1, 16 random salt bytes, 32 output bytes, as a PHC string.
// Fails with "hashing password: {}" and the hashing function's own text.
std::string hash_password(std::string_view password);

// Yes only when `stored` is a PHC string of argon2id, argon2i or argon2d (version 19 or 16;
// none written counts as 19) whose output the password reproduces. Never throws: anything
// unparsable is a wrong password.
bool verify_password(std::string_view password, std::string_view stored) noexcept;

// The hash of a fixed text, made once per process at first use (concurrent first callers wait
// for the one computation). Checking a password against it costs what a real check costs.
const std::string& dummy_password_hash();

// Readies, on a thread of its own, the memory of one hash for the process's first hash to
// take over, so that hash does not wait for the kernel to fault in 19 MiB (the first start's
// administrator: called at the very start, the work overlaps the steps before the hash). Later
// calls do nothing; a hash that comes first waits for the memory already under way.
void prepare_first_hash();

// Runs the hashing work off the caller's threads. Shared by every login and password change;
// safe for concurrent use. The object must outlive every operation in flight.
class PasswordHasher {
 public:
  // `threads` 0 picks min(2, hardware threads).
  explicit PasswordHasher(unsigned threads = 0);
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  boost::asio::awaitable<std::string> hash(std::string password);
  boost::asio::awaitable<bool> verify(std::string password, std::string stored);
  // A check against `dummy_password_hash()`, whose outcome callers discard.
  boost::asio::awaitable<void> verify_dummy(std::string password);

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace corvantis::auth
