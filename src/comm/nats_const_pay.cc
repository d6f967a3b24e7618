/*
 * Builds payment addresses of the form stream#topic#queue, the form ParseStreamAddress splits, and
 * fills the built-in ones during static initialization. Code in another source file must not read
 * those constants from its own static initializers, because the order between files is not fixed.
 */
#include "comm/nats_const_pay.h"

namespace tolva::comm {
namespace {

// For "tolva", "succ" and "paysucc" the result is
// "tolva-pay-succ#tolva.paysucc#tolva-paysucc-queue".
std::string paySubject(std::string_view app, std::string_view dashed, std::string_view dotted) {
  const std::string a(app);
  return a + "-pay-" + std::string(dashed) + "#" + a + "." + std::string(dotted) + "#" + a + "-" +
         std::string(dotted) + "-queue";
}

}  // namespace

std::string NewAppPaySuccSubject(std::string_view app) {
  return paySubject(app, "succ", "paysucc");
}
std::string NewAppPayFailSubject(std::string_view app) {
  return paySubject(app, "fail", "payfail");
}

const std::string TessaryPaySuccSubject = NewAppPaySuccSubject("tessary");
const std::string TessaryPayFailSubject = NewAppPayFailSubject("tessary");
const std::string TessaryUserPaySuccSubject = NewAppPaySuccSubject("tessary-user");
const std::string TessaryUserPayFailSubject = NewAppPayFailSubject("tessary-user");
const std::string TolvaPaySuccSubject = NewAppPaySuccSubject("tolva");
const std::string TolvaPayFailSubject = NewAppPayFailSubject("tolva");

}  // namespace tolva::comm
