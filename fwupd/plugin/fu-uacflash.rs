// Copyright 2026 the uacflash developers
// SPDX-License-Identifier: LGPL-2.1-or-later

// audio class request codes, sent to entity 0xFF of the AudioControl interface
#[derive(ToString)]
enum FuUacflashRequest {
    Finalize = 0x00,
    Update = 0x02,
    ProductString = 0x03,
    TimeStamp = 0x04,
    Echo = 0x06,
}

// control selectors of FuUacflashRequest::Update
#[derive(ToString)]
enum FuUacflashUpdateSelector {
    Init = 0x01,
    SetAddress = 0x02,
    Erase = 0x03,
    WriteBuffer = 0x04,
    ProgramPage = 0x05,
    LoadPage = 0x06,
    ReadBuffer = 0x07,
    Exit = 0x08,
    ReadStatus = 0x09,
}

// control selectors of FuUacflashRequest::Echo
#[derive(ToString)]
enum FuUacflashEchoSelector {
    Write = 0x01,
    Read = 0x02,
}
