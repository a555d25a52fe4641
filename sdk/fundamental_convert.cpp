// Answers of the fundamental data service turned into lists of texts.
#include "vexotrade_fundamental.h"

#include "vexotrade_time.h"

std::vector<std::string> copy_tradeingdate_rsp_to_ls(fundamental::api::GetTradingDatesRsp& rsp) {
  std::vector<std::string> dates;
  dates.reserve(static_cast<size_t>(rsp.dates_size()));
  // utc2str formats into storage of its own call, so several threads may
  // convert at once; a date it cannot format still takes its place (empty)
  // so positions keep matching the answer's.
  for (const google::protobuf::Timestamp& date : rsp.dates()) dates.push_back(utc2str(date.seconds()));
  return dates;
}

void copy_industry_rsp_to_ls(fundamental::api::GetIndustryRsp& rsp, std::vector<std::string>& symbols) {
  // Also for an empty answer: keeping the old contents would hand the
  // previous answer's symbols out as this one's.
  symbols.assign(rsp.symbols().begin(), rsp.symbols().end());
}

std::vector<std::string> copy_industry_rsp_to_ls(fundamental::api::GetIndustryRsp& rsp) {
  return std::vector<std::string>(rsp.symbols().begin(), rsp.symbols().end());
}

std::vector<std::string> copy_concept_rsp_to_ls(fundamental::api::GetConceptRsp& rsp) {
  return std::vector<std::string>(rsp.symbols().begin(), rsp.symbols().end());
}
