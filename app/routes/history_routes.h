// The result history under /api/v1/results: every result folder the service
// wrote (uploaded batches and single validations under the results root,
// watch-folder runs under each watch folder's output path), newest first,
// with paging and search; one folder's summary, its result table folded to
// one line per document, one document's row and report, its result files
// for download under their time-stamped names, and its removal.
//
// A result is named by its folder's name, a canonical UUID; the folder is
// looked for only directly in the results root and the output paths the
// watch folders and their runs name, never through a link, so no id reaches
// anything else. Logs to "HistoryRoutes".
#pragma once

#include "app/routes/http.h"

namespace norvex {

class ServiceContext;

// Registers list_results, get_result, get_result_table, get_result_document,
// download_result_file and delete_result over the context's results root,
// database and runner.
void register_history_routes(HttpApp& app, ServiceContext& ctx);

}  // namespace norvex
