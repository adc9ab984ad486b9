// Answers the program's message boxes and file choosers in place of a user.
#pragma once

#include <QApplication>
#include <QList>
#include <QStringList>
#include <QWidget>

#include "framework.h"

struct ShownMessage {
    QString text;
    QString caption;
    fw::Icon icon;
    bool progressVisible; // was the progress window up while the box was shown?
};

inline bool ProgressWindowVisible()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QStringLiteral("切片中"))
            return true;
    return false;
}

class FakePrompter : public fw::Prompter {
public:
    QList<ShownMessage> messages;
    QList<fw::FileRequest> requests;
    QStringList answers; // one path per chooser shown; an empty one cancels

    int ShowMessage(QWidget*, const QString& text, const QString& caption, fw::Icon icon) override
    {
        messages.append({text, caption, icon, ProgressWindowVisible()});
        return fw::IDOK;
    }

    int ChooseFile(QWidget*, const fw::FileRequest& request, QString& path) override
    {
        requests.append(request);
        const QString answer = answers.isEmpty() ? QString() : answers.takeFirst();
        if (answer.isEmpty())
            return fw::IDCANCEL;
        path = answer;
        return fw::IDOK;
    }
};
