// Every stored record of the service, for code that needs them all.
#pragma once

#include "db/model/bill.h"
#include "db/model/catalogue.h"
#include "db/model/pack.h"
#include "db/model/setting.h"
#include "db/model/signature.h"
#include "db/model/supplier.h"
#include "db/model/supplier_price.h"
#include "db/model/user.h"
