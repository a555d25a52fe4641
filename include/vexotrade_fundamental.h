/*
 * Lists of texts from answers of the fundamental data service (C++
 * interface of libvexotrade).
 */
#ifndef VEXOTRADE_FUNDAMENTAL_H
#define VEXOTRADE_FUNDAMENTAL_H

#include <string>
#include <vector>

#include "fundamental.service.pb.h"

// One text per trading date, in the answer's order: the date's whole seconds
// as "%Y-%m-%d %H:%M:%S" in UTC+8 (utc2str), whatever the machine's zone;
// the nanoseconds are not used. A date outside the years 1 to 9999 at UTC+8
// gives an empty text at its place.
std::vector<std::string> copy_tradeingdate_rsp_to_ls(fundamental::api::GetTradingDatesRsp& rsp);

// Replaces the contents of `symbols` with the answer's symbols, in order;
// an answer without symbols leaves `symbols` empty.
void copy_industry_rsp_to_ls(fundamental::api::GetIndustryRsp& rsp, std::vector<std::string>& symbols);

// The answer's symbols, in order, empty ones included.
std::vector<std::string> copy_industry_rsp_to_ls(fundamental::api::GetIndustryRsp& rsp);
std::vector<std::string> copy_concept_rsp_to_ls(fundamental::api::GetConceptRsp& rsp);

#endif /* VEXOTRADE_FUNDAMENTAL_H */
