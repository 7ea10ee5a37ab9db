// Growing a categorical variable: the schema's list and every stored table
// that holds its categories change together, so positions keep meaning the
// same category everywhere.
#include <string>
#include <unordered_set>

#include "engine/core/error.h"
#include "engine/storage/database.h"

namespace murv::storage {

namespace {

EngineError schema_error(std::string message) {
  return EngineError(core::MurvError(core::ErrorKind::SchemaValidation, std::move(message)));
}

template <class T>
void append_all(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Validates first that the variable exists and is categorical, that no added name repeats an
// existing one or another added name, and that the grown list and every joint with it fit
// kMaxCountCells. Only then are the new categories appended at the end, so existing positions keep
// their meaning.
void Database::extend_categories(std::string_view variable, const std::vector<std::string>& added) {
  require_writable();
  core::VariableDefinition* def = nullptr;
  for (auto& v : meta_.schema.variables) {
    if (v.name == variable) {
      def = &v;
      break;
    }
  }
  if (def == nullptr) throw schema_error("variable '" + std::string(variable) + "' does not exist");
  auto* cat = std::get_if<core::VariableType::Categorical>(&def->var_type.value);
  if (cat == nullptr) throw schema_error("variable '" + std::string(variable) + "' is not categorical");
  std::unordered_set<std::string_view> seen(cat->categories.begin(), cat->categories.end());
  for (const auto& c : added) {
    if (!seen.insert(c).second) {
      throw schema_error("variable '" + std::string(variable) + "' already has the category '" + c + "'");
    }
  }
  if (cat->categories.size() + added.size() > kMaxCountCells) throw too_many_bins(variable, cat->categories.size() + added.size());
  // The checks above have already run, so an empty list returns after validation without touching
  // any table.
  if (added.empty()) return;

  // Joints of the variable also need the other variable's shape; checked
  // before anything changes.
  for (const auto& [a, b] : meta_.schema.joints) {
    if (a != variable && b != variable) continue;
    const auto* other = meta_.schema.find_variable(a == variable ? b : a);
    // A joint whose other variable is not in the schema is skipped by this size check.
    if (other == nullptr) continue;
    // A joint's cells are this variable's grown category count times the other's bins or
    // categories, e.g. 10 categories against 50 bins is 500 cells.
    const uint64_t other_cells = other->var_type.continuous() ? other->var_type.continuous()->bins
                                                              : other->var_type.categorical()->categories.size();
    if ((cat->categories.size() + added.size()) * other_cells > kMaxCountCells) throw joint_too_large(a, b);
  }

  append_all(cat->categories, added);
  // Every table of the variable shares the grown list.
  const core::CategoryList grown(cat->categories);
  // One zero count per added category, appended to each marginal table and to each contingency
  // row.
  const std::vector<uint64_t> zeros(added.size(), 0);
  // Every table that changes is remembered first, so a failed call can put
  // it back.
  categories_[std::string(variable)] = grown;
  for (size_t pos : positions_of_variable(variable)) {
    touch(pos);
    // Only categorical representations gain counts; others at these positions are touched but left
    // as they are.
    if (auto* c = dists_.item(pos).repr.categorical()) {
      c->categories = grown;
      append_all(c->counts, zeros);
    }
  }
  load_all_joints();
  for (size_t jpos = 0; jpos < joints_.size(); ++jpos) {
    auto& joint = joints_.item(jpos);
    const bool is_x = joint.variables.first == variable;
    const bool is_y = joint.variables.second == variable;
    if (!is_x && !is_y) continue;
    touch_joint(jpos);
    if (auto* t = std::get_if<core::JointRepr::ContingencyTable>(&joint.repr.value)) {
      // As the x variable it adds rows, each holding one zero per y category, e.g. 2 added
      // categories with 3 y categories add two rows [0,0,0].
      if (is_x) {
        append_all(t->x_categories, added);
        t->counts.resize(t->counts.size() + added.size(), std::vector<uint64_t>(t->y_categories.size(), 0));
      } else {
        // As the y variable it widens every existing row by the number of added categories.
        append_all(t->y_categories, added);
        for (auto& row : t->counts) append_all(row, zeros);
      }
    } else if (auto* ch = std::get_if<core::JointRepr::ConditionalHistograms>(&joint.repr.value)) {
      const auto* continuous = meta_.schema.find_variable(is_x ? joint.variables.second : joint.variables.first);
      // Conditional histograms grow only when the other variable is continuous in the schema;
      // otherwise the joint is left unchanged.
      if (continuous == nullptr || continuous->var_type.continuous() == nullptr) continue;
      append_all(ch->condition_categories, added);
      // Each new condition category gets a histogram built from the continuous variable's type, so
      // the histogram list keeps the same length as condition_categories.
      ch->histograms.resize(ch->histograms.size() + added.size(),
                            core::DistributionRepr::from_variable(continuous->var_type));
    }
  }
}

}  // namespace murv::storage
