// Signatures ("/signature"): the images of the users' handwritten
// signatures that signed-off bills are printed with. Records hold each
// image's public address and file; "upload/image" stores an image in the
// signature store (the folder "signature/", or the shared GridFS bucket:
// signatures/store.h), which the service serves as "/tessary/public/". No
// route of the group needs a token.
#pragma once

#include "api/router.h"

namespace tolva::api::routes {

void Signature(ApiRouter& r);

}  // namespace tolva::api::routes
