// The window's file dialogs as a user meets them: the first starts in the
// user's documents folder (not in the folder the program was started in,
// which for a Start-menu entry is its hidden install folder), the next in the
// folder of the last file chosen, and back in the documents once that folder
// is gone. The real Qt dialogs, answered while they are open.

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "ui/qt_platform.hpp"

namespace kp2::test {
namespace {

class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        old_home = qgetenv("HOME");
        old_current = QDir::currentPath();
        qputenv("HOME", home.path().toUtf8());
        QSettings().clear();
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Documents")));
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("program")));
        ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Выгрузки")));
        // Started as from a Start-menu entry: in the program's own folder.
        QDir::setCurrent(at(QStringLiteral("program")));
    }
    void TearDown() override {
        QDir::setCurrent(old_current);
        qputenv("HOME", old_home);
        QSettings().clear();
    }

    QString at(const QString& name) const { return QDir(home.path()).filePath(name); }

    // Runs `dialog` and, once its file dialog is open, notes the folder it
    // shows and the file it offers, then chooses `answer` (or cancels when
    // it is empty).
    struct Seen {
        QString folder;
        QString offered;
    };
    Seen answer_dialog(const std::function<std::optional<std::string>()>& dialog, const QString& answer,
                       std::optional<std::string>* chosen = nullptr) {
        Seen seen;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!box) return;
            poll.stop();
            seen.folder = box->directory().absolutePath();
            seen.offered = box->selectedFiles().value(0);
            if (answer.isEmpty()) {
                box->reject();
            } else {
                box->selectFile(answer);
                static_cast<QDialog*>(box)->accept();  // as its "Сохранить" does
            }
        });
        poll.start();
        auto result = dialog();
        if (chosen) *chosen = result;
        return seen;
    }

    QTemporaryDir home;
    QByteArray old_home;
    QString old_current;
    ui::QtPlatform platform;
};

TEST_F(FileDialogs, StartInTheDocumentsThenWhereTheLastFileWasChosen) {
    const QString documents = at(QStringLiteral("Documents"));
    const QString exports = at(QStringLiteral("Выгрузки"));

    // The first save: the default name in the documents folder.
    std::optional<std::string> chosen;
    Seen seen = answer_dialog(
        [&] { return platform.save_dialog("Экспорт журнала", "journal.csv", app::FileType::Journal); },
        exports + QStringLiteral("/журнал.csv"), &chosen);
    EXPECT_EQ(seen.folder, documents);
    EXPECT_EQ(seen.offered, documents + QStringLiteral("/journal.csv"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(QString::fromStdString(*chosen), exports + QStringLiteral("/журнал.csv"));

    // Every dialog after it, save or open, the window's or the site tab's,
    // starts where that file went, also in a new run of the program.
    seen = answer_dialog([&] { return platform.open_dialog("Импорт", app::FileType::Users); }, QString());
    EXPECT_EQ(seen.folder, exports);
    seen = answer_dialog(
        [&] { return platform.save_site_file("Экспорт", "people.csv", site::SiteFileKind::PeopleCsv); }, QString(),
        &chosen);
    EXPECT_EQ(seen.folder, exports);
    EXPECT_EQ(seen.offered, exports + QStringLiteral("/people.csv"));
    EXPECT_FALSE(chosen) << "a cancelled dialog chooses nothing";
    EXPECT_EQ(ui::QtPlatform::dialog_folder(), exports) << "a cancelled dialog keeps the folder";

    // The folder removed: the documents again.
    ASSERT_TRUE(QDir(exports).removeRecursively());
    seen = answer_dialog([&] { return platform.open_site_file("Открыть", site::SiteFileKind::Site); }, QString());
    EXPECT_EQ(seen.folder, documents);

    // No documents folder: the home folder, never the working folder.
    ASSERT_TRUE(QDir(documents).removeRecursively());
    EXPECT_EQ(ui::QtPlatform::dialog_folder(), QDir(home.path()).absolutePath());
}

}  // namespace
}  // namespace kp2::test
