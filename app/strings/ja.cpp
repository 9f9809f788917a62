#include "app/strings/strings.hpp"

namespace vornu::strings {

const Table& japanese() {
  static const Table t{
      .signed_out_unsent = "ログアウトしました。未送信の録音が {} 件あります。「録音の一覧」で、ログインして送るか、消すかを選べます。",
      .uploads_completed = "録音 {} 件の送信が終わりました。",
      .uploads_resumed = "前回送り切れなかった録音が {} 件あります。送信を再開しました。",
      .uploads_failed = "送れなかった録音が {} 件あります。音声は録音した日から 30 日間この PC に残ります。「録音の一覧」で確認できます。",
      .recording_processed = "録音の処理が終わりました。",
      .installing_update = "新しいバージョンを入れます。Vornu は自動で再起動します。",
  };
  return t;
}

}  // namespace vornu::strings
