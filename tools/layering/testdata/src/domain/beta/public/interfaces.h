#pragma once
#include "domain/beta/public/records.h"
#include "domain/beta/owner.h"
