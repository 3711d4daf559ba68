/*
 * Supplies the agent catalogue that is compiled into the program, as one JSON text behind a single
 * function. Nothing is parsed or checked here: the caller gets the raw document and has to read it
 * itself, so a slip in the JSON shows up when the program runs and not when it is built. The text
 * has a "version" of its own, the list "agents" and an empty list "extensions". Each agent has an
 * id, a name, a version and a "distribution" that says how to launch it.
 */
#include "acp-client/registry/builtin_registry.hpp"

namespace tarsk::acp {

// The catalogue shipped with the program: what the registry listed when
// this build was made. The descriptions, links, licences, package arguments
// and archive names are our own; only ids, names, versions and launch
// methods follow the registry.
std::string_view builtin_registry_document() {
  // The view refers to a string literal, so it stays valid for the whole run and no one has to
  // free it. The text ends at the first )json" and may hold quotes and backslashes unescaped until
  // then. An agent's version is repeated in its package name or archive paths, so these must
  // change together. A "distribution" has "npx", "uvx" or "binary", and some agents offer both npx
  // and binary. Binary entries are keyed by system and processor, not every agent covers every
  // platform, and one agent gives a "cmd" without an "archive". "repository" and "website" may be
  // absent.
  return R"json({
  "version": "1.0.0",
  "agents": [
    {
      "id": "agoragentic-acp",
      "name": "Agoragentic",
      "version": "1.3.0",
      "description": "Agoragentic as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Agoragentic"
      ],
      "repository": "https://example.com/agents/agoragentic-acp/source",
      "website": "https://example.com/agents/agoragentic-acp",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/agoragentic-acp/icon.svg",
      "distribution": {
        "npx": {
          "package": "@agoragentic/acp-agent@1.3.0",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "amp-acp",
      "name": "Amp",
      "version": "0.9.0",
      "description": "Amp as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Amp"
      ],
      "repository": "https://example.com/agents/amp-acp/source",
      "website": "https://example.com/agents/amp-acp",
      "license": "MIT",
      "icon": "https://example.com/agents/amp-acp/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/amp-acp/releases/0.9.0/amp-darwin-aarch64.tar.gz",
            "cmd": "./amp",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/amp-acp/releases/0.9.0/amp-darwin-x86_64.tar.gz",
            "cmd": "./amp",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/amp-acp/releases/0.9.0/amp-linux-aarch64.tar.gz",
            "cmd": "./amp",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/amp-acp/releases/0.9.0/amp-linux-x86_64.tar.gz",
            "cmd": "./amp",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/amp-acp/releases/0.9.0/amp-windows-x86_64.zip",
            "cmd": "./amp.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "auggie",
      "name": "Auggie CLI",
      "version": "0.34.0",
      "description": "Auggie CLI as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Auggie CLI"
      ],
      "repository": "https://example.com/agents/auggie/source",
      "website": "https://example.com/agents/auggie",
      "license": "proprietary",
      "icon": "https://example.com/agents/auggie/icon.svg",
      "distribution": {
        "npx": {
          "package": "@auggie/acp-agent@0.34.0",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "autohand",
      "name": "Autohand Code",
      "version": "0.2.1",
      "description": "Autohand Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Autohand Code"
      ],
      "repository": "https://example.com/agents/autohand/source",
      "website": "https://example.com/agents/autohand",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/autohand/icon.svg",
      "distribution": {
        "npx": {
          "package": "@autohand/acp-agent@0.2.1",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "claude-acp",
      "name": "Claude Agent",
      "version": "0.65.0",
      "description": "Claude Agent as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Claude Agent"
      ],
      "repository": "https://example.com/agents/claude-acp/source",
      "website": "https://example.com/agents/claude-acp",
      "license": "MIT",
      "icon": "https://example.com/agents/claude-acp/icon.svg",
      "distribution": {
        "npx": {
          "package": "@claude/acp-agent@0.65.0",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "cline",
      "name": "Cline",
      "version": "3.0.51",
      "description": "Cline as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Cline"
      ],
      "repository": "https://example.com/agents/cline/source",
      "website": "https://example.com/agents/cline",
      "license": "proprietary",
      "icon": "https://example.com/agents/cline/icon.svg",
      "distribution": {
        "npx": {
          "package": "@cline/acp-agent@3.0.51",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "codebuddy-code",
      "name": "Codebuddy Code",
      "version": "2.106.7",
      "description": "Codebuddy Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Codebuddy Code"
      ],
      "repository": "https://example.com/agents/codebuddy-code/source",
      "website": "https://example.com/agents/codebuddy-code",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/codebuddy-code/icon.svg",
      "distribution": {
        "npx": {
          "package": "@codebuddy-code/acp-agent@2.106.7",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "codex-acp",
      "name": "Codex",
      "version": "1.1.13",
      "description": "Codex as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Codex"
      ],
      "repository": "https://example.com/agents/codex-acp/source",
      "website": "https://example.com/agents/codex-acp",
      "license": "MIT",
      "icon": "https://example.com/agents/codex-acp/icon.svg",
      "distribution": {
        "npx": {
          "package": "@codex/acp-agent@1.1.13",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "cortex-code",
      "name": "Cortex Code",
      "version": "1.0.73",
      "description": "Cortex Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Cortex Code"
      ],
      "repository": "https://example.com/agents/cortex-code/source",
      "website": "https://example.com/agents/cortex-code",
      "license": "proprietary",
      "icon": "https://example.com/agents/cortex-code/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/cortex-code/releases/1.0.73/cortex-code-darwin-aarch64.tar.gz",
            "cmd": "./cortex-code",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/cortex-code/releases/1.0.73/cortex-code-darwin-x86_64.tar.gz",
            "cmd": "./cortex-code",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/cortex-code/releases/1.0.73/cortex-code-linux-aarch64.tar.gz",
            "cmd": "./cortex-code",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/cortex-code/releases/1.0.73/cortex-code-linux-x86_64.tar.gz",
            "cmd": "./cortex-code",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/cortex-code/releases/1.0.73/cortex-code-windows-aarch64.zip",
            "cmd": "./cortex-code.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/cortex-code/releases/1.0.73/cortex-code-windows-x86_64.zip",
            "cmd": "./cortex-code.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "corust-agent",
      "name": "Corust Agent",
      "version": "0.6.0",
      "description": "Corust Agent as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Corust Agent"
      ],
      "repository": "https://example.com/agents/corust-agent/source",
      "website": "https://example.com/agents/corust-agent",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/corust-agent/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/corust-agent/releases/0.6.0/corust-agent-darwin-aarch64.tar.gz",
            "cmd": "./corust-agent",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/corust-agent/releases/0.6.0/corust-agent-linux-aarch64.tar.gz",
            "cmd": "./corust-agent",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/corust-agent/releases/0.6.0/corust-agent-linux-x86_64.tar.gz",
            "cmd": "./corust-agent",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/corust-agent/releases/0.6.0/corust-agent-windows-x86_64.zip",
            "cmd": "./corust-agent.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "crow-cli",
      "name": "crow-cli",
      "version": "0.1.24",
      "description": "crow-cli as an external coding agent over the Agent Client Protocol",
      "authors": [
        "crow-cli"
      ],
      "repository": "https://example.com/agents/crow-cli/source",
      "website": "https://example.com/agents/crow-cli",
      "license": "MIT",
      "icon": "https://example.com/agents/crow-cli/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/crow-cli/releases/0.1.24/crow-cli-darwin-aarch64.tar.gz",
            "cmd": "./crow-cli",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/crow-cli/releases/0.1.24/crow-cli-darwin-x86_64.tar.gz",
            "cmd": "./crow-cli",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/crow-cli/releases/0.1.24/crow-cli-linux-aarch64.tar.gz",
            "cmd": "./crow-cli",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/crow-cli/releases/0.1.24/crow-cli-linux-x86_64.tar.gz",
            "cmd": "./crow-cli",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/crow-cli/releases/0.1.24/crow-cli-windows-x86_64.zip",
            "cmd": "./crow-cli.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "cursor",
      "name": "Cursor",
      "version": "2026.07.23",
      "description": "Cursor as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Cursor"
      ],
      "license": "proprietary",
      "icon": "https://example.com/agents/cursor/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/cursor/releases/2026.07.23/cursor-darwin-aarch64.tar.gz",
            "cmd": "./cursor",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/cursor/releases/2026.07.23/cursor-darwin-x86_64.tar.gz",
            "cmd": "./cursor",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/cursor/releases/2026.07.23/cursor-linux-aarch64.tar.gz",
            "cmd": "./cursor",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/cursor/releases/2026.07.23/cursor-linux-x86_64.tar.gz",
            "cmd": "./cursor",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/cursor/releases/2026.07.23/cursor-windows-aarch64.zip",
            "cmd": "./cursor.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/cursor/releases/2026.07.23/cursor-windows-x86_64.zip",
            "cmd": "./cursor.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "deepagents",
      "name": "DeepAgents",
      "version": "0.1.7",
      "description": "DeepAgents as an external coding agent over the Agent Client Protocol",
      "authors": [
        "DeepAgents"
      ],
      "repository": "https://example.com/agents/deepagents/source",
      "website": "https://example.com/agents/deepagents",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/deepagents/icon.svg",
      "distribution": {
        "npx": {
          "package": "@deepagents/acp-agent@0.1.7",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "devin",
      "name": "Devin",
      "version": "3000.3.27",
      "description": "Devin as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Devin"
      ],
      "license": "MIT",
      "icon": "https://example.com/agents/devin/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/devin/releases/3000.3.27/devin-darwin-aarch64.tar.gz",
            "cmd": "./devin",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/devin/releases/3000.3.27/devin-darwin-x86_64.tar.gz",
            "cmd": "./devin",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/devin/releases/3000.3.27/devin-linux-aarch64.tar.gz",
            "cmd": "./devin",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/devin/releases/3000.3.27/devin-linux-x86_64.tar.gz",
            "cmd": "./devin",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/devin/releases/3000.3.27/devin-windows-aarch64.zip",
            "cmd": "./devin.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/devin/releases/3000.3.27/devin-windows-x86_64.zip",
            "cmd": "./devin.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "dimcode",
      "name": "DimCode",
      "version": "0.3.6",
      "description": "DimCode as an external coding agent over the Agent Client Protocol",
      "authors": [
        "DimCode"
      ],
      "repository": "https://example.com/agents/dimcode/source",
      "website": "https://example.com/agents/dimcode",
      "license": "proprietary",
      "icon": "https://example.com/agents/dimcode/icon.svg",
      "distribution": {
        "npx": {
          "package": "@dimcode/acp-agent@0.3.6",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "dirac",
      "name": "Dirac",
      "version": "0.4.33",
      "description": "Dirac as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Dirac"
      ],
      "repository": "https://example.com/agents/dirac/source",
      "website": "https://example.com/agents/dirac",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/dirac/icon.svg",
      "distribution": {
        "npx": {
          "package": "@dirac/acp-agent@0.4.33",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "factory-droid",
      "name": "Factory Droid",
      "version": "0.189.0",
      "description": "Factory Droid as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Factory Droid"
      ],
      "license": "MIT",
      "icon": "https://example.com/agents/factory-droid/icon.svg",
      "distribution": {
        "npx": {
          "package": "@factory-droid/acp-agent@0.189.0",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "fast-agent",
      "name": "fast-agent",
      "version": "0.9.30",
      "description": "fast-agent as an external coding agent over the Agent Client Protocol",
      "authors": [
        "fast-agent"
      ],
      "repository": "https://example.com/agents/fast-agent/source",
      "website": "https://example.com/agents/fast-agent",
      "license": "proprietary",
      "icon": "https://example.com/agents/fast-agent/icon.svg",
      "distribution": {
        "uvx": {
          "package": "fast-agent==0.9.30",
          "args": [
            "acp"
          ]
        }
      }
    },
    {
      "id": "gemini",
      "name": "Gemini CLI",
      "version": "0.54.4",
      "description": "Gemini CLI as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Gemini CLI"
      ],
      "repository": "https://example.com/agents/gemini/source",
      "website": "https://example.com/agents/gemini",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/gemini/icon.svg",
      "distribution": {
        "npx": {
          "package": "@gemini/acp-agent@0.54.4",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "github-copilot-cli",
      "name": "GitHub Copilot",
      "version": "1.0.78",
      "description": "GitHub Copilot as an external coding agent over the Agent Client Protocol",
      "authors": [
        "GitHub Copilot"
      ],
      "license": "MIT",
      "icon": "https://example.com/agents/github-copilot-cli/icon.svg",
      "distribution": {
        "npx": {
          "package": "@github-copilot-cli/acp-agent@1.0.78",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "glm-acp-agent",
      "name": "GLM Agent",
      "version": "1.3.0",
      "description": "GLM Agent as an external coding agent over the Agent Client Protocol",
      "authors": [
        "GLM Agent"
      ],
      "repository": "https://example.com/agents/glm-acp-agent/source",
      "website": "https://example.com/agents/glm-acp-agent",
      "license": "proprietary",
      "icon": "https://example.com/agents/glm-acp-agent/icon.svg",
      "distribution": {
        "npx": {
          "package": "@glm/acp-agent@1.3.0",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "goose",
      "name": "goose",
      "version": "1.45.0",
      "description": "goose as an external coding agent over the Agent Client Protocol",
      "authors": [
        "goose"
      ],
      "repository": "https://example.com/agents/goose/source",
      "website": "https://example.com/agents/goose",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/goose/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/goose/releases/1.45.0/goose-darwin-aarch64.tar.gz",
            "cmd": "./goose",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/goose/releases/1.45.0/goose-darwin-x86_64.tar.gz",
            "cmd": "./goose",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/goose/releases/1.45.0/goose-linux-aarch64.tar.gz",
            "cmd": "./goose",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/goose/releases/1.45.0/goose-linux-x86_64.tar.gz",
            "cmd": "./goose",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/goose/releases/1.45.0/goose-windows-x86_64.zip",
            "cmd": "./goose.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "grok-build",
      "name": "Grok Build",
      "version": "1.0.0",
      "description": "Grok Build as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Grok Build"
      ],
      "repository": "https://example.com/agents/grok-build/source",
      "website": "https://example.com/agents/grok-build",
      "license": "MIT",
      "icon": "https://example.com/agents/grok-build/icon.svg",
      "distribution": {
        "npx": {
          "package": "@xai-official/grok@1.0.0",
          "args": [
            "agent",
            "stdio"
          ]
        },
        "binary": {
          "darwin-aarch64": {
            "cmd": "grok",
            "args": [
              "agent",
              "stdio"
            ]
          },
          "darwin-x86_64": {
            "cmd": "grok",
            "args": [
              "agent",
              "stdio"
            ]
          },
          "linux-aarch64": {
            "cmd": "grok",
            "args": [
              "agent",
              "stdio"
            ]
          },
          "linux-x86_64": {
            "cmd": "grok",
            "args": [
              "agent",
              "stdio"
            ]
          },
          "windows-x86_64": {
            "cmd": "grok",
            "args": [
              "agent",
              "stdio"
            ]
          }
        }
      }
    },
    {
      "id": "harn",
      "name": "Harn",
      "version": "0.10.59",
      "description": "Harn as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Harn"
      ],
      "repository": "https://example.com/agents/harn/source",
      "website": "https://example.com/agents/harn",
      "license": "proprietary",
      "icon": "https://example.com/agents/harn/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/harn/releases/0.10.59/harn-darwin-aarch64.tar.gz",
            "cmd": "./harn",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/harn/releases/0.10.59/harn-darwin-x86_64.tar.gz",
            "cmd": "./harn",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/harn/releases/0.10.59/harn-linux-aarch64.tar.gz",
            "cmd": "./harn",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/harn/releases/0.10.59/harn-linux-x86_64.tar.gz",
            "cmd": "./harn",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/harn/releases/0.10.59/harn-windows-x86_64.zip",
            "cmd": "./harn.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "junie",
      "name": "Junie",
      "version": "2698.3.0",
      "description": "Junie as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Junie"
      ],
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/junie/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/junie/releases/2698.3.0/junie-darwin-aarch64.tar.gz",
            "cmd": "./junie",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/junie/releases/2698.3.0/junie-darwin-x86_64.tar.gz",
            "cmd": "./junie",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/junie/releases/2698.3.0/junie-linux-aarch64.tar.gz",
            "cmd": "./junie",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/junie/releases/2698.3.0/junie-linux-x86_64.tar.gz",
            "cmd": "./junie",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/junie/releases/2698.3.0/junie-windows-aarch64.zip",
            "cmd": "./junie.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/junie/releases/2698.3.0/junie-windows-x86_64.zip",
            "cmd": "./junie.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "kilo",
      "name": "Kilo",
      "version": "7.4.20",
      "description": "Kilo as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Kilo"
      ],
      "repository": "https://example.com/agents/kilo/source",
      "website": "https://example.com/agents/kilo",
      "license": "MIT",
      "icon": "https://example.com/agents/kilo/icon.svg",
      "distribution": {
        "npx": {
          "package": "@kilo/acp-agent@7.4.20",
          "args": [
            "--acp"
          ]
        },
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/kilo/releases/7.4.20/kilo-darwin-aarch64.tar.gz",
            "cmd": "./kilo",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/kilo/releases/7.4.20/kilo-darwin-x86_64.tar.gz",
            "cmd": "./kilo",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/kilo/releases/7.4.20/kilo-linux-aarch64.tar.gz",
            "cmd": "./kilo",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/kilo/releases/7.4.20/kilo-linux-x86_64.tar.gz",
            "cmd": "./kilo",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/kilo/releases/7.4.20/kilo-windows-x86_64.zip",
            "cmd": "./kilo.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "kimi",
      "name": "Kimi CLI",
      "version": "1.49.0",
      "description": "Kimi CLI as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Kimi CLI"
      ],
      "repository": "https://example.com/agents/kimi/source",
      "website": "https://example.com/agents/kimi",
      "license": "proprietary",
      "icon": "https://example.com/agents/kimi/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/kimi/releases/1.49.0/kimi-darwin-aarch64.tar.gz",
            "cmd": "./kimi",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/kimi/releases/1.49.0/kimi-darwin-x86_64.tar.gz",
            "cmd": "./kimi",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/kimi/releases/1.49.0/kimi-linux-aarch64.tar.gz",
            "cmd": "./kimi",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/kimi/releases/1.49.0/kimi-linux-x86_64.tar.gz",
            "cmd": "./kimi",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/kimi/releases/1.49.0/kimi-windows-x86_64.zip",
            "cmd": "./kimi.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "minion-code",
      "name": "Minion Code",
      "version": "0.1.44",
      "description": "Minion Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Minion Code"
      ],
      "repository": "https://example.com/agents/minion-code/source",
      "website": "https://example.com/agents/minion-code",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/minion-code/icon.svg",
      "distribution": {
        "uvx": {
          "package": "minion-code==0.1.44",
          "args": [
            "acp"
          ]
        }
      }
    },
    {
      "id": "mistral-vibe",
      "name": "Mistral Vibe",
      "version": "2.24.0",
      "description": "Mistral Vibe as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Mistral Vibe"
      ],
      "repository": "https://example.com/agents/mistral-vibe/source",
      "website": "https://example.com/agents/mistral-vibe",
      "license": "MIT",
      "icon": "https://example.com/agents/mistral-vibe/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/mistral-vibe/releases/2.24.0/mistral-vibe-darwin-aarch64.tar.gz",
            "cmd": "./mistral-vibe",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/mistral-vibe/releases/2.24.0/mistral-vibe-darwin-x86_64.tar.gz",
            "cmd": "./mistral-vibe",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/mistral-vibe/releases/2.24.0/mistral-vibe-linux-aarch64.tar.gz",
            "cmd": "./mistral-vibe",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/mistral-vibe/releases/2.24.0/mistral-vibe-linux-x86_64.tar.gz",
            "cmd": "./mistral-vibe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/mistral-vibe/releases/2.24.0/mistral-vibe-windows-x86_64.zip",
            "cmd": "./mistral-vibe.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "nova",
      "name": "Nova",
      "version": "1.1.31",
      "description": "Nova as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Nova"
      ],
      "repository": "https://example.com/agents/nova/source",
      "website": "https://example.com/agents/nova",
      "license": "proprietary",
      "icon": "https://example.com/agents/nova/icon.svg",
      "distribution": {
        "npx": {
          "package": "@nova/acp-agent@1.1.31",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "opencode",
      "name": "OpenCode",
      "version": "1.18.15",
      "description": "OpenCode as an external coding agent over the Agent Client Protocol",
      "authors": [
        "OpenCode"
      ],
      "repository": "https://example.com/agents/opencode/source",
      "website": "https://example.com/agents/opencode",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/opencode/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/opencode/releases/1.18.15/opencode-darwin-aarch64.tar.gz",
            "cmd": "./opencode",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/opencode/releases/1.18.15/opencode-darwin-x86_64.tar.gz",
            "cmd": "./opencode",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/opencode/releases/1.18.15/opencode-linux-aarch64.tar.gz",
            "cmd": "./opencode",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/opencode/releases/1.18.15/opencode-linux-x86_64.tar.gz",
            "cmd": "./opencode",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/opencode/releases/1.18.15/opencode-windows-aarch64.zip",
            "cmd": "./opencode.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/opencode/releases/1.18.15/opencode-windows-x86_64.zip",
            "cmd": "./opencode.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "pi-acp",
      "name": "pi ACP",
      "version": "0.0.33",
      "description": "pi ACP as an external coding agent over the Agent Client Protocol",
      "authors": [
        "pi ACP"
      ],
      "repository": "https://example.com/agents/pi-acp/source",
      "license": "MIT",
      "icon": "https://example.com/agents/pi-acp/icon.svg",
      "distribution": {
        "npx": {
          "package": "@pi/acp-agent@0.0.33",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "poolside",
      "name": "Poolside",
      "version": "1.0.15",
      "description": "Poolside as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Poolside"
      ],
      "license": "proprietary",
      "icon": "https://example.com/agents/poolside/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/poolside/releases/1.0.15/poolside-darwin-aarch64.tar.gz",
            "cmd": "./poolside",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/poolside/releases/1.0.15/poolside-darwin-x86_64.tar.gz",
            "cmd": "./poolside",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/poolside/releases/1.0.15/poolside-linux-aarch64.tar.gz",
            "cmd": "./poolside",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/poolside/releases/1.0.15/poolside-linux-x86_64.tar.gz",
            "cmd": "./poolside",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/poolside/releases/1.0.15/poolside-windows-aarch64.zip",
            "cmd": "./poolside.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/poolside/releases/1.0.15/poolside-windows-x86_64.zip",
            "cmd": "./poolside.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "qoder",
      "name": "Qoder CLI",
      "version": "0.2.14",
      "description": "Qoder CLI as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Qoder CLI"
      ],
      "repository": "https://example.com/agents/qoder/source",
      "website": "https://example.com/agents/qoder",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/qoder/icon.svg",
      "distribution": {
        "npx": {
          "package": "@qoder/acp-agent@0.2.14",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "qwen-code",
      "name": "Qwen Code",
      "version": "0.21.7",
      "description": "Qwen Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Qwen Code"
      ],
      "repository": "https://example.com/agents/qwen-code/source",
      "website": "https://example.com/agents/qwen-code",
      "license": "MIT",
      "icon": "https://example.com/agents/qwen-code/icon.svg",
      "distribution": {
        "npx": {
          "package": "@qwen-code/acp-agent@0.21.7",
          "args": [
            "--acp"
          ]
        }
      }
    },
    {
      "id": "sigit",
      "name": "siGit Code",
      "version": "1.5.1",
      "description": "siGit Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "siGit Code"
      ],
      "repository": "https://example.com/agents/sigit/source",
      "website": "https://example.com/agents/sigit",
      "license": "proprietary",
      "icon": "https://example.com/agents/sigit/icon.svg",
      "distribution": {
        "npx": {
          "package": "@sigit/acp-agent@1.5.1",
          "args": [
            "--acp"
          ]
        },
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/sigit/releases/1.5.1/sigit-darwin-aarch64.tar.gz",
            "cmd": "./sigit",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/sigit/releases/1.5.1/sigit-darwin-x86_64.tar.gz",
            "cmd": "./sigit",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/sigit/releases/1.5.1/sigit-linux-aarch64.tar.gz",
            "cmd": "./sigit",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/sigit/releases/1.5.1/sigit-linux-x86_64.tar.gz",
            "cmd": "./sigit",
            "args": [
              "acp"
            ]
          },
          "windows-aarch64": {
            "archive": "https://example.com/agents/sigit/releases/1.5.1/sigit-windows-aarch64.zip",
            "cmd": "./sigit.exe",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/sigit/releases/1.5.1/sigit-windows-x86_64.zip",
            "cmd": "./sigit.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "stakpak",
      "name": "Stakpak",
      "version": "0.3.88",
      "description": "Stakpak as an external coding agent over the Agent Client Protocol",
      "authors": [
        "Stakpak"
      ],
      "repository": "https://example.com/agents/stakpak/source",
      "website": "https://example.com/agents/stakpak",
      "license": "Apache-2.0",
      "icon": "https://example.com/agents/stakpak/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/stakpak/releases/0.3.88/stakpak-darwin-aarch64.tar.gz",
            "cmd": "./stakpak",
            "args": [
              "acp"
            ]
          },
          "darwin-x86_64": {
            "archive": "https://example.com/agents/stakpak/releases/0.3.88/stakpak-darwin-x86_64.tar.gz",
            "cmd": "./stakpak",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/stakpak/releases/0.3.88/stakpak-linux-aarch64.tar.gz",
            "cmd": "./stakpak",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/stakpak/releases/0.3.88/stakpak-linux-x86_64.tar.gz",
            "cmd": "./stakpak",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/stakpak/releases/0.3.88/stakpak-windows-x86_64.zip",
            "cmd": "./stakpak.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    },
    {
      "id": "vtcode",
      "name": "VT Code",
      "version": "0.96.14",
      "description": "VT Code as an external coding agent over the Agent Client Protocol",
      "authors": [
        "VT Code"
      ],
      "repository": "https://example.com/agents/vtcode/source",
      "website": "https://example.com/agents/vtcode",
      "license": "MIT",
      "icon": "https://example.com/agents/vtcode/icon.svg",
      "distribution": {
        "binary": {
          "darwin-aarch64": {
            "archive": "https://example.com/agents/vtcode/releases/0.96.14/vtcode-darwin-aarch64.tar.gz",
            "cmd": "./vtcode",
            "args": [
              "acp"
            ]
          },
          "linux-aarch64": {
            "archive": "https://example.com/agents/vtcode/releases/0.96.14/vtcode-linux-aarch64.tar.gz",
            "cmd": "./vtcode",
            "args": [
              "acp"
            ]
          },
          "linux-x86_64": {
            "archive": "https://example.com/agents/vtcode/releases/0.96.14/vtcode-linux-x86_64.tar.gz",
            "cmd": "./vtcode",
            "args": [
              "acp"
            ]
          },
          "windows-x86_64": {
            "archive": "https://example.com/agents/vtcode/releases/0.96.14/vtcode-windows-x86_64.zip",
            "cmd": "./vtcode.exe",
            "args": [
              "acp"
            ]
          }
        }
      }
    }
  ],
  "extensions": []
})json";
}

}  // namespace tarsk::acp
