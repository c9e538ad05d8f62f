// velto.gen.random: a reproducible pseudo-random number in a range and an
// opaque colour from a whole-number seed (SplitMix64, two stages). No state,
// no clock: the same parameters always give the same outputs.
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>

#include "core/color.h"
#include "nodes/common/value_output.h"
#include "runtime/node_register_functions.h"
#include "runtime/node_registry.h"

namespace velto::nodes::detail {

namespace {

// Derives four numbers from one seed. The seed is first mixed into a state; then a different
// addend for each output is added to that state and mixed again, so value, red, green and blue do
// not depend on the order in which they are computed. Changing an addend or a mixing step changes
// the results of existing seeds.
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kRedAddend = 0x9E3779BA41FD2A4AULL;    // gamma + 1 channel step
constexpr std::uint64_t kGreenAddend = 0x9E3779BB04AFD87FULL;  // gamma + 2 channel steps
constexpr std::uint64_t kBlueAddend = 0x9E3779BBC76286B4ULL;   // gamma + 3 channel steps

// Unsigned arithmetic wraps at 64 bits by definition. The xor-shifts and odd multipliers can each
// be undone, so two different inputs do not give the same output.
constexpr std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The top 53 bits of mix(z) as a double in [0, 1), exactly.
double unit(std::uint64_t z) { return static_cast<double>(mix(z) >> 11) * 0x1.0p-53; }

class RandomNode final : public runtime::INode {
 public:
  using INode::INode;
  void evaluate(runtime::EvalContext& ctx) override {
    const long long seed = std::get<long long>(ctx.param("seed"));
    const double min = std::get<double>(ctx.param("min"));
    const double max = std::get<double>(ctx.param("max"));
    // Swapped limits are put in order, so 5 and 2 give the same numbers as 2 and 5.
    const double lo = min > max ? max : min;
    const double hi = min > max ? min : max;
    // The cast makes a negative seed wrap modulo 2^64, which is well defined.
    const std::uint64_t state = mix(static_cast<std::uint64_t>(seed) + kGamma);
    // With limits 2 and 5, a unit value of 0.5 gives 3 * 0.5 + 2 = 3.5. The unit value stays below
    // 1, but rounding can still land on hi.
    setTypedOutput<double>(ctx, descriptor(), 0, std::fma(hi - lo, unit(state + kGamma), lo));
    // The channels ignore min and max. Narrowing to float can round a value just under 1 up to
    // 1.0.
    const core::Color color{static_cast<float>(unit(state + kRedAddend)),
                            static_cast<float>(unit(state + kGreenAddend)),
                            static_cast<float>(unit(state + kBlueAddend)), 1.0f};
    setTypedOutput<core::Color>(ctx, descriptor(), 1, color);
  }
};

}  // namespace

bool registerRandomNode(runtime::NodeRegistry& registry, const core::BuiltinTypes& types) {
  runtime::NodeDescriptor d;
  d.typeId = "velto.gen.random";
  d.displayName = "Zufall";
  d.category = "Generate";
  d.description =
      "Erzeugt einen reproduzierbaren Zufallswert und eine Zufallsfarbe aus einem Startwert. Gleicher Startwert "
      "erzeugt immer denselben Wert: Zufall zum Speichern. Der Startwert hat einen Steuereingang und lässt sich so "
      "per Regler variieren.";
  d.version = {0, 1, 0};
  // evaluate() writes the number to output 0 and the colour to output 1.
  d.outputs = {{"value", types.scalar.id, false}, {"color", types.color.id, false}};
  // The seed limits are not checked in evaluate(), which accepts the whole 64-bit range.
  d.params = {
      {.key = "seed", .label = "Startwert", .kind = runtime::ParamKind::Int, .defaultValue = 1LL, .min = 0LL,
       .max = 1000000000LL, .uiHint = "spinbox"},
      {.key = "min", .label = "Min", .kind = runtime::ParamKind::Float, .defaultValue = 0.0},
      {.key = "max", .label = "Max", .kind = runtime::ParamKind::Float, .defaultValue = 1.0},
  };
  return registry.registerNode(d, runtime::makeNodeFactory<RandomNode>(d));
}

}  // namespace velto::nodes::detail
