// Inside the façade (murv.h): what one open handle owns, and the boundary
// every public call crosses. Not part of the public headers.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/core/error.h"
#include "engine/murv.h"
#include "engine/query/query_engine.h"
#include "engine/storage/database.h"

namespace murv {

struct Database::Impl {
  std::unique_ptr<storage::Database> db;
  // Finished comparisons of this handle. Queries fill it from const calls;
  // every change empties it (forget_results), so a result never outlives
  // the counts it was computed from, also when a failed call rolled counts
  // back to an earlier state. The cache's index of positions by slice is
  // kept: it follows the database's growth on its own.
  mutable query::QueryEngine engine;

  void forget_results() { engine.cache->clear(); }

  // Held for the length of a call that may change the database: forgets
  // the finished comparisons when the call ends, however it ends.
  class Changing {
   public:
    explicit Changing(Impl& impl) : impl_(impl) {}
    ~Changing() { impl_.forget_results(); }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

   private:
    Impl& impl_;
  };
};

// Runs `f` and gives every failure the façade's one error type: a core
// definition error becomes EngineError with code Schema, an index out of
// range (met only in damaged data) Corruption. Other exceptions (bad_alloc,
// a caller's callback) pass unchanged.
template <class F>
auto engine_call(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const core::MurvError& e) {
    throw EngineError(e);
  } catch (const std::out_of_range& e) {
    throw EngineError(ErrorCode::Corruption, std::string("damaged data: index out of range (") + e.what() + ")");
  }
}

}  // namespace murv
