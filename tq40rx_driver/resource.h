/* Ids of the front end's resources and of the controls of its window. */
#pragma once

/* Controls (child windows of the main window) */
#define IDC_AGREE 100
#define IDC_DISAGREE 101
#define IDC_TERMS_TEXT 102
#define IDC_READ_PROMPT 103
#define IDC_AGREE_PROMPT 104

/* Strings */
#define IDS_READ_PROMPT 106
#define IDS_AGREE_PROMPT 107
#define IDS_AGREE 108
#define IDS_DISAGREE 109

/* The terms of use (type NEW_RESOURCE) and the window class's icon */
#define IDR_TERMS 101
#define IDI_FRONT_END 110
