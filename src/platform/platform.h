#pragma once
// What differs between operating systems, behind a narrow interface. The POSIX layer
// lives in posix/, a Windows layer can sit beside it in windows/.
