/*
 * Turns an AppError into its message: only InvalidInput and LimitReached use the stored detail,
 * every other kind has fixed text, and a kind value outside the listed ones falls through to
 * "unknown error".
 */
#include "harborvale/accounts/app_error.hpp"

namespace harborvale::accounts {

std::string AppError::to_string() const {
  switch (kind_) {
    case Kind::InvalidInput: return "invalid input: " + detail_;
    case Kind::UserAlreadyExists: return "user already exists";
    case Kind::UserNotFound: return "user not found";
    case Kind::DeviceNotFound: return "device not found";
    case Kind::SessionNotFound: return "session not found";
    case Kind::Unauthorized: return "unauthorized";
    case Kind::SessionExpired: return "session expired";
    case Kind::StorageUnavailable: return "storage unavailable";
    // LimitReached returns the detail alone with no prefix, so the text given to limit_reached
    // (for example "too many devices") is the whole message.
    case Kind::LimitReached: return detail_;
  }
  return "unknown error";
}

}  // namespace harborvale::accounts
