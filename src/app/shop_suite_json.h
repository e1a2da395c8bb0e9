#pragma once

// The JSON forms of the shop-suite records the services hand out (rates and
// letterhead, quotes, BOM rows and plans, batch export status), for callers
// that write them as replies.

#include "app/shop_suite_services.h"
#include "shopsuite/batch_export_json.h"
#include "shopsuite/bom_json.h"
#include "shopsuite/quote_json.h"
#include "shopsuite/shop_rates_json.h"
