/*
 * Builds chains of errors, in which Wrap links a new error to a copy of its cause, and searches
 * them from the outermost error inwards.
 */
#include "base/error.h"

namespace nvx {

Error::Error(std::string message, std::string kind)
    : message_(std::move(message)), kind_(std::move(kind)) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(fmt::format("{}: {}", context, cause.message()));
  e.cause_ = std::make_shared<Error>(cause);
  return e;
}

bool Error::Is(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Errors without a kind are passed over, so Is("") is false even for them.
    if (!e->kind_.empty() && e->kind_ == kind) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

}  // namespace nvx
