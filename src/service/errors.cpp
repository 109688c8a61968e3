/*
 * Builds the service's errors: each pairs a message for people with a typed detail that callers
 * can ask for, under a matching kind.
 */
#include <memory>
#include <string>
#include <utility>

#include "service/service.hpp"

namespace quorlane::service {

base::Error Validation(std::string field, std::string message) {
  auto d = std::make_shared<ValidationError>();
  d->Field = std::move(field);
  d->Message = std::move(message);
  // Copied before d is moved away; both the error and its detail keep the text.
  std::string text = d->Message;
  return base::MakeError(std::move(text), base::ErrorKind::Validation, std::move(d));
}

base::Error NotFound(std::string entity, int64_t id) {
  auto d = std::make_shared<NotFoundError>();
  d->Entity = std::move(entity);
  d->ID = id;
  // The id stays in the detail: a missing task 999 reads "task not found".
  std::string text = d->Entity + " not found";
  return base::MakeError(std::move(text), base::ErrorKind::NotFound, std::move(d));
}

base::Error Conflict(std::string message) {
  auto d = std::make_shared<ConflictError>();
  d->Message = std::move(message);
  std::string text = d->Message;
  return base::MakeError(std::move(text), base::ErrorKind::Conflict, std::move(d));
}

}  // namespace quorlane::service
